#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/clickhouse_client.hpp"
#include "db/clickhouse_schema.hpp"
#include "util/result.hpp"

// The ClickHouse history store: what the database URI says about it, the
// schema it gets, and its start-up.
namespace quorvex::db {

// What clickhouse_init takes out of the URI of one ClickHouse part.
struct ClickHouseUri {
    std::string client_url;              // scheme, host and port, root path, the unknown query pairs
    std::string user;                    // percent-encoded, as written in the URI
    std::string password;                // percent-encoded, as written in the URI
    std::string database;                // the path without its leading slashes, or "quorvex"
    std::optional<std::string> cluster;  // present selects the cluster schema
    std::string retention;               // `ttl` (or "30") followed by " DAY"
    std::uint64_t itv = 500;             // flush interval, milliseconds
};

// Reads the http:// URL that a "clickhouse://" part becomes. The error names
// why the URL does not parse.
util::Result<ClickHouseUri> read_clickhouse_uri(std::string_view url);

// `itv` as an unsigned 64-bit decimal ("+" allowed); anything else gives 500.
std::uint64_t parse_itv(std::string_view text);

// The script for the URI: the chosen schema with the database name, the
// cluster name and the retention put in, all in one pass over the schema text,
// so a name that holds one of the other placeholders stays as it is.
std::string schema_script(const ClickHouseUri& uri);

// The statements of a script: cut at every ";", white space trimmed off both
// ends, empty pieces skipped. Comment lines stay with their statement.
std::vector<std::string> schema_statements(std::string_view script);

// Runs the statements one after another with their log lines; a failed
// statement is logged and the next one runs.
boost::asio::awaitable<void> run_schema(const ClickHouseClient& client, const std::vector<std::string>& statements);

// Runs "select 0" until the server answers, 3 seconds apart, without limit.
boost::asio::awaitable<void> wait_until_ready(const ClickHouseClient& client);

// Brings up one ClickHouse store: waits for its server, creates the schema,
// publishes the client (the first one only) and starts the flush tasks. Fails
// only when the URL does not parse, which stops the start-up.
boost::asio::awaitable<util::Result<void>> clickhouse_init(std::string url);

// The process-wide client; null until the first clickhouse_init has
// published one, and never replaced after.
const ClickHouseClient* clickhouse_client();

// Takes the published client back, as the process started, and hands it to
// the caller, who frees it once nothing uses it. Only tests call it, between
// cases; the server keeps its client until it exits.
std::unique_ptr<const ClickHouseClient> take_clickhouse_client_for_tests();

}  // namespace quorvex::db
