#pragma once

#include <string_view>

// The ClickHouse schema scripts of the history store.
namespace quorvex::db {

// The two schema scripts exactly as they are sent, before their names are
// filled in: the database is written `quorvex`, the cluster `default` and the
// retention "30 DAY".
std::string_view single_node_schema();
std::string_view cluster_schema();

}  // namespace quorvex::db
