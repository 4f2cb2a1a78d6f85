/*
 * Stores a device's latest position result in the namespaced position_data hash, with the device
 * number in decimal as the field. save_position builds the HSET through position_save_command,
 * takes a shared connection from the pool and runs it. Any event is therefore sent before the
 * write is attempted.
 */
#include "redis/positions.hpp"

#include "redis/events.hpp"

namespace quorvex::redis {

asio::awaitable<util::Result<void>> save_position(Store store, bool sse_position, std::uint64_t mac,
                                                  db::PositionData position, std::vector<db::PositionPath> via,
                                                  std::int64_t updated_at) {
    Command command =
        position_save_command(store.ns, sse_position, mac, std::move(position), std::move(via), updated_at);
    auto connection = co_await store.pool.shared();
    // Returns early when no connection is available, though the event has already gone out by
    // then.
    if (!connection) co_return connection.error();
    co_return co_await redis_exec(*connection, std::move(command));
}

Command position_save_command(std::string_view ns, bool sse_position, std::uint64_t mac, db::PositionData position,
                              std::vector<db::PositionPath> via, std::int64_t updated_at) {
    const db::PositionResult result{std::move(position), std::move(via), updated_at};
    std::string text = db::write_position_result(result);
    if (sse_position) {
        // Nobody following the event stream is no failure of the save.
        const std::string_view bytes = text;
        (void)sse_broadcast().send(db::SendEventItem{0, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    }
    return {"HSET", namespaced(ns, kPositionDataKey), std::to_string(mac), std::move(text)};
}

}  // namespace quorvex::redis
