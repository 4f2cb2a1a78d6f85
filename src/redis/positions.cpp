#include "redis/positions.hpp"

#include <chrono>

#include "env/env.hpp"
#include "redis/events.hpp"

namespace quorvex::redis {

namespace {

std::int64_t now_ms() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

}  // namespace

asio::awaitable<util::Result<void>> save_position(std::uint64_t mac, db::PositionData position,
                                                  std::vector<db::PositionPath> via, std::int64_t updated_at) {
    return save_position(process_store(), env::env().sse_position, mac, std::move(position), std::move(via),
                         updated_at);
}

asio::awaitable<util::Result<void>> save_position(Store store, bool sse_position, std::uint64_t mac,
                                                  db::PositionData position, std::vector<db::PositionPath> via,
                                                  std::int64_t updated_at) {
    const db::PositionResult result{std::move(position), std::move(via), updated_at};
    std::string text = db::write_position_result(result);
    if (sse_position) {
        // Nobody following the event stream is no failure of the save.
        const std::string_view bytes = text;
        (void)sse_broadcast().send(db::SendEventItem{0, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    }
    auto store_text = redis_hset(store, std::string(kPositionDataKey), mac, std::move(text));
    co_return co_await std::move(store_text);
}

asio::awaitable<util::Result<void>> save_mac_connection(std::uint64_t mac, std::uint8_t protocol, std::string addr) {
    return save_mac_connection(process_store(), mac, protocol, std::move(addr));
}

asio::awaitable<util::Result<void>> save_mac_connection(Store store, std::uint64_t mac, std::uint8_t protocol,
                                                        std::string addr) {
    const mac_table::MacConnection connection{mac, protocol, std::move(addr), now_ms()};
    auto text = mac_table::serialize_mac_connection(connection);
    if (!text) co_return std::move(text).error();
    auto store_text = redis_hset(store, std::string(kMacConnectionsKey), mac, std::move(*text));
    co_return co_await std::move(store_text);
}

asio::awaitable<util::Result<std::vector<mac_table::MacConnection>>> get_mac_connections(
    std::vector<std::uint64_t> macs) {
    return get_mac_connections(process_store(), std::move(macs));
}

asio::awaitable<util::Result<std::vector<mac_table::MacConnection>>> get_mac_connections(
    Store store, std::vector<std::uint64_t> macs) {
    auto connection = co_await store.pool.get();
    if (!connection) co_return std::move(connection).error();
    // An empty list goes out as it is: the server's refusal tells the caller
    // that there was nothing to look up.
    Command command{"HMGET", namespaced(store.ns, kMacConnectionsKey)};
    command.reserve(2 + macs.size());
    for (const auto mac : macs) command.push_back(std::to_string(mac));
    auto query = redis_query<OptionalTexts>(**connection, std::move(command));
    auto texts = co_await std::move(query);
    if (!texts) co_return std::move(texts).error();

    std::vector<mac_table::MacConnection> found;
    found.reserve(texts->size());
    for (const auto& text : *texts) {
        if (!text) continue;
        // A damaged entry counts as no entry.
        auto record = mac_table::read_mac_connection(*text);
        if (record) found.push_back(std::move(*record));
    }
    co_return found;
}

asio::awaitable<util::Result<void>> delete_mac_connection(std::uint64_t mac) {
    return delete_mac_connection(process_store(), mac);
}

asio::awaitable<util::Result<void>> delete_mac_connection(Store store, std::uint64_t mac) {
    return redis_hdel(store, std::string(kMacConnectionsKey), mac);
}

}  // namespace quorvex::redis
