#include "http/positions.hpp"

#include "http/position_reads.hpp"
#include "http/readers.hpp"
#include "mac_table/mac_connections.hpp"
#include "redis/ops.hpp"
#include "redis/positions.hpp"

namespace quorvex::http {

std::string join_values(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::size_t size = 2;
    for (const auto& [field, value] : pairs) size += value.size() + 1;
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (const auto& [field, value] : pairs) {
        if (out.size() > 1) out.push_back(',');
        out.append(value);
    }
    out.push_back(']');
    return out;
}

std::string filter_positions(const std::vector<std::pair<std::string, std::string>>& pairs, std::int64_t start,
                             std::int64_t end, const optimizer::WhiteList& white_list) {
    const TsWindow window{start, end};
    const auto keys = read_value_keys(pairs, {window});
    return join_kept_positions(pairs, keys, window, white_list);
}

asio::awaitable<Response> get_mac_tables(Request& request) {
    auto read = redis::redis_hgetall(request.store(), std::string(mac_table::kMacConnectionsKey));
    auto pairs = co_await std::move(read);
    if (!pairs) co_return internal_error(pairs.error());
    co_return json_answer(join_values(*pairs));
}

asio::awaitable<Response> get_positions(Request& request) {
    auto query = read_query<PositionsQuery>(request);
    if (!query) co_return std::move(query).rejection();
    const TsWindow window{query->start.value_or(0), query->end.value_or(std::numeric_limits<std::int64_t>::max())};
    // One read of the hash serves every request waiting when it is sent.
    auto read = read_stored_positions(request.store(), window);
    auto stored = co_await std::move(read);
    if (!stored) co_return internal_error(stored.error());
    // Taken after the read: a change of the list meanwhile applies to this answer.
    const auto white_list = optimizer::white_list();
    // The requests of one read asking for one window share one answer.
    Response response = json_answer({});
    response.shared_body = (*stored)->answer(window, white_list);
    co_return response;
}

asio::awaitable<Response> delete_positions(Request& request) {
    auto macs = read_json_body<std::vector<std::uint64_t>>(request);
    if (!macs) co_return std::move(macs).rejection();
    // An empty list deletes nothing and sends no command (Redis would refuse an HDEL without fields).
    auto remove = redis::redis_hdel_fields(request.store(), std::string(redis::kPositionDataKey), std::move(*macs));
    auto removed = co_await std::move(remove);
    if (!removed) co_return internal_error(removed.error());
    co_return no_content();
}

asio::awaitable<Response> get_position(Request& request) {
    auto mac = read_path_u64(request);
    if (!mac) co_return std::move(mac).rejection();
    auto read = redis::redis_hget(request.store(), std::string(redis::kPositionDataKey), *mac);
    auto value = co_await std::move(read);
    if (!value) co_return internal_error(value.error());
    if (!*value) co_return empty_answer(bhttp::status::not_found);
    co_return json_answer(std::move(**value));
}

}  // namespace quorvex::http
