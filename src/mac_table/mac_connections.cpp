/*
 * Reads and writes the entries of the mac_connections hash one device at a time, or many at once
 * for reads: one record saved with the current time, many fetched by a single HMGET, one deleted.
 * Records pass through serialize_mac_connection and read_mac_connection, so each stored value is
 * the JSON record.
 */
#include "mac_table/mac_connections.hpp"

namespace quorvex::mac_table {

namespace asio = boost::asio;

asio::awaitable<util::Result<void>> save_mac_connection(redis::Store store, std::uint64_t mac, std::uint8_t protocol,
                                                        std::string addr) {
    const MacConnection connection{mac, protocol, std::move(addr), record_time_now()};
    auto text = serialize_mac_connection(connection);
    if (!text) co_return std::move(text).error();
    auto store_text = redis::redis_hset(store, std::string(kMacConnectionsKey), mac, std::move(*text));
    co_return co_await std::move(store_text);
}

asio::awaitable<util::Result<std::vector<MacConnection>>> get_mac_connections(redis::Store store,
                                                                              std::vector<std::uint64_t> macs) {
    auto connection = co_await store.pool.shared();
    if (!connection) co_return std::move(connection).error();
    // An empty list goes out as it is: the server's refusal tells the caller
    // that there was nothing to look up.
    redis::Command command{"HMGET", redis::namespaced(store.ns, kMacConnectionsKey)};
    // The reserve makes room for two slots for HMGET and the key, plus one per device.
    command.reserve(2 + macs.size());
    for (const auto mac : macs) command.push_back(std::to_string(mac));
    auto query = redis::redis_query<redis::OptionalTexts>(*connection, std::move(command));
    auto texts = co_await std::move(query);
    if (!texts) co_return std::move(texts).error();

    std::vector<MacConnection> found;
    found.reserve(texts->size());
    // HMGET answers one slot per field asked, empty for a missing field. Skipping those slots and
    // unreadable texts keeps the order of the records that remain but loses their link to
    // positions, so callers must match records by their mac.
    for (const auto& text : *texts) {
        if (!text) continue;
        // A damaged entry counts as no entry.
        auto record = read_mac_connection(*text);
        if (record) found.push_back(std::move(*record));
    }
    co_return found;
}

asio::awaitable<util::Result<void>> delete_mac_connection(redis::Store store, std::uint64_t mac) {
    return redis::redis_hdel(store, std::string(kMacConnectionsKey), mac);
}

}  // namespace quorvex::mac_table
