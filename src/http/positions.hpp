#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "json/record.hpp"
#include "optimizer/white_list.hpp"

// The routes over the live state in Redis: the latest position of each device
// (hash `position_data`) and the device connection records (hash
// `mac_connections`). Stored texts are answered as they are stored.
namespace quorvex::http {

// The query of GET /positions: an inclusive window on the position's `ts`.
struct PositionsQuery {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
};

// The stored values (field, value pairs in the reply's order) that read as one
// PositionResult whose `ts` lies in [start, end] and whose own `mac` the white
// list admits, joined as one JSON array: "[" + values + "]".
std::string filter_positions(const std::vector<std::pair<std::string, std::string>>& pairs, std::int64_t start,
                             std::int64_t end, const optimizer::WhiteList& white_list);

// Stored texts joined as one JSON array, unparsed.
std::string join_values(const std::vector<std::pair<std::string, std::string>>& pairs);

// GET /mac-tables: every stored connection record.
asio::awaitable<Response> get_mac_tables(Request& request);
// GET /positions: the stored positions in the window, white list applied.
asio::awaitable<Response> get_positions(Request& request);
// DELETE /positions: body [u64]; one HDEL with every number, in order.
asio::awaitable<Response> delete_positions(Request& request);
// GET /positions/:mac: the stored position text of one device, or 404.
asio::awaitable<Response> get_position(Request& request);

}  // namespace quorvex::http

namespace quorvex::json {

template <>
struct Describe<http::PositionsQuery> {
    static constexpr std::string_view name = "PositionsQuery";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"start", &http::PositionsQuery::start},
        Field{"end", &http::PositionsQuery::end},
    };
};

}  // namespace quorvex::json
