#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "json/record.hpp"

// GET /data-traffic: one of the four traffic histories.
namespace quorvex::http {

struct DataTrafficQuery {
    std::string kind;
};

// The history the kind names, read again and written compactly; absent or
// unreadable text is the empty list. A kind that names no history answers 400
// without asking Redis; a failed read answers 500.
asio::awaitable<Response> counter_handler(Request& request);

}  // namespace quorvex::http

namespace quorvex::json {

template <>
struct Describe<http::DataTrafficQuery> {
    static constexpr std::string_view name = "DataTrafficQuery";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{Field{"kind", &http::DataTrafficQuery::kind}};
};

}  // namespace quorvex::json
