#include "http/positions.hpp"

#include "db/structs.hpp"
#include "http/readers.hpp"
#include "json/codec.hpp"
#include "mac_table/mac_connections.hpp"
#include "redis/ops.hpp"
#include "redis/positions.hpp"

namespace quorvex::http {

namespace {

template <class Keep>
std::string join_kept(const std::vector<std::pair<std::string, std::string>>& pairs, Keep&& keep) {
    std::size_t size = 2;
    for (const auto& [field, value] : pairs) size += value.size() + 1;
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (const auto& [field, value] : pairs) {
        if (!keep(value)) continue;
        if (out.size() > 1) out.push_back(',');
        out.append(value);
    }
    out.push_back(']');
    return out;
}

struct MacAndTs {
    std::uint64_t mac = 0;
    std::int64_t ts = 0;
};

// The top-level `mac` and `ts` of a stored value, read without the rest of it;
// nothing when they are not both found first. A value that reads as a whole
// position result has each key once, so what this finds is what the whole
// reading would give, at a fraction of the cost.
std::optional<MacAndTs> peek_mac_and_ts(std::string_view value) {
    json::Reader r(value);
    json::Cursor c;
    if (r.peek() != json::Kind::object || !r.begin_object(c)) return std::nullopt;
    MacAndTs found;
    bool have_mac = false;
    bool have_ts = false;
    std::string_view key;
    while (!(have_mac && have_ts)) {
        if (r.next_key(c, key) != 1) return std::nullopt;
        bool read;
        if (key == "mac" && !have_mac) read = have_mac = json::read_value(r, found.mac);
        else if (key == "ts" && !have_ts) read = have_ts = json::read_value(r, found.ts);
        else read = r.skip_value();
        if (!read) return std::nullopt;
    }
    return found;
}

}  // namespace

std::string join_values(const std::vector<std::pair<std::string, std::string>>& pairs) {
    return join_kept(pairs, [](const std::string&) { return true; });
}

std::string filter_positions(const std::vector<std::pair<std::string, std::string>>& pairs, std::int64_t start,
                             std::int64_t end, const optimizer::WhiteList& white_list) {
    return join_kept(pairs, [&](const std::string& value) {
        // Most values of a narrow window fall outside it: judged by their keys
        // alone, they are left out whether or not the rest would read.
        if (auto keys = peek_mac_and_ts(value)) {
            if (keys->ts < start || keys->ts > end || !white_list.admits(keys->mac)) return false;
        }
        // A value that is not a whole PositionResult is left out; the record's
        // own `mac`, not the hash field, is what the white list judges.
        auto result = db::read_position_result(value);
        if (!result) return false;
        const db::PositionData& pd = result->pd;
        return start <= pd.ts && pd.ts <= end && white_list.admits(pd.mac);
    });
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
    auto read = redis::redis_hgetall(request.store(), std::string(redis::kPositionDataKey));
    auto pairs = co_await std::move(read);
    if (!pairs) co_return internal_error(pairs.error());
    const std::int64_t start = query->start.value_or(0);
    const std::int64_t end = query->end.value_or(std::numeric_limits<std::int64_t>::max());
    // Taken after the read: a change of the list meanwhile applies to this answer.
    const auto white_list = optimizer::white_list();
    co_return json_answer(filter_positions(*pairs, start, end, *white_list));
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
