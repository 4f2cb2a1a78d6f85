/*
 * Writes the connection records of several devices in one pipelined round trip, and ends a
 * device's record only while it still names the same connection. save_mac_connections builds one
 * HSET per device and sends them together. delete_mac_connection_if_still runs a Lua script, so
 * the read, the compare and the delete happen as one server-side step.
 */
#include "mac_table/connection_batch.hpp"

#include <string_view>

#include "mac_table/mac_connection.hpp"
#include "mac_table/mac_connections.hpp"

namespace quorvex::mac_table {

namespace asio = boost::asio;

namespace {

// A value that does not read as a record, or names another connection, stays.
constexpr std::string_view kDeleteIfStill = R"lua(
local value = redis.call('HGET', KEYS[1], ARGV[1])
if not value then return 0 end
local ok, record = pcall(cjson.decode, value)
if not ok or type(record) ~= 'table' then return 0 end
if record.protocol ~= tonumber(ARGV[2]) or record.addr ~= ARGV[3] then return 0 end
return redis.call('HDEL', KEYS[1], ARGV[1])
)lua";

}  // namespace

asio::awaitable<util::Result<void>> save_mac_connections(redis::Store store, std::vector<std::uint64_t> macs,
                                                         std::uint8_t protocol, std::string addr) {
    if (macs.empty()) co_return util::Result<void>();
    const std::string key = redis::namespaced(store.ns, kMacConnectionsKey);
    // The whole call uses one timestamp, so every record written by this call carries the same
    // time.
    const std::int64_t timestamp = record_time_now();
    std::vector<redis::Command> commands;
    commands.reserve(macs.size());
    for (const std::uint64_t mac : macs) {
        auto text = serialize_mac_connection(MacConnection{mac, protocol, addr, timestamp});
        if (!text) co_return std::move(text).error();
        commands.push_back({"HSET", key, std::to_string(mac), std::move(*text)});
    }
    auto connection = co_await store.pool.shared();
    if (!connection) co_return std::move(connection).error();
    auto sent = connection->execute_all(std::move(commands));
    auto replies = co_await std::move(sent);
    if (!replies) co_return std::move(replies).error();
    // The batch can come back while single commands in it failed; the first error reply becomes
    // the call's error, and the other commands of the batch are not undone here.
    for (const auto& reply : *replies) {
        if (reply.is_error()) co_return util::Error{reply.text};
    }
    co_return util::Result<void>();
}

asio::awaitable<util::Result<bool>> delete_mac_connection_if_still(redis::Store store, std::uint64_t mac,
                                                                   std::uint8_t protocol, std::string addr) {
    auto connection = co_await store.pool.shared();
    if (!connection) co_return std::move(connection).error();
    // KEYS[1] is the namespaced hash. ARGV[1] is the device number used as the field; ARGV[2] and
    // ARGV[3] are the protocol and address that the script compares with the stored record's
    // protocol and addr.
    redis::Command command{"EVAL",
                           std::string(kDeleteIfStill),
                           "1",
                           redis::namespaced(store.ns, kMacConnectionsKey),
                           std::to_string(mac),
                           std::to_string(protocol),
                           std::move(addr)};
    auto sent = connection->execute(std::move(command));
    auto reply = co_await std::move(sent);
    if (!reply) co_return std::move(reply).error();
    if (reply->is_error()) co_return util::Error{reply->text};
    // The script returns 0 on any mismatch and otherwise returns HDEL's count of removed fields,
    // so a positive integer means this record was deleted.
    co_return reply->integer > 0;
}

}  // namespace quorvex::mac_table
