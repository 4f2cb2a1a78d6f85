#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/structs.hpp"
#include "kqnb/records.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"

// The gateway messages of the NB-IoT gateways as they arrive over MQTT: device
// reports come back as position sources; events, gateway-record updates,
// custom values and send-message requests leave in tasks of their own that
// nobody waits for.
namespace quorvex::kqnb {

// Where those tasks run and what they write to.
struct NbContext {
    redis::Store store;
    boost::asio::any_io_executor executor;
    // Kept by every task started for the message until it ends: whoever gave
    // it learns so when all the message's work is done.
    std::shared_ptr<const void> hold = nullptr;
};

// Nothing for an empty payload, a payload that is no gateway message, or a
// message without any device report; else the reports' sources in item order.
std::optional<std::vector<db::PositionSource>> parse_nb_7e_records(const NbContext& context, std::string_view topic,
                                                                   std::string_view payload);

// The payload as text; the sources of its device reports, possibly none.
std::vector<db::PositionSource> parse_nb_7e(const NbContext& context, std::string_view topic, std::string_view text);

// One relayed device frame: its source when it is a report; events and custom
// values sent off.
std::optional<db::PositionSource> parse_nb_device_frame(const NbContext& context, std::span<const std::uint8_t> bytes);

// Starts the kq2-nb event of a gateway notice.
void publish_gateway_event(const NbContext& context, std::string_view id, std::uint32_t cmd,
                           std::optional<std::int32_t> type, std::optional<std::int32_t> status);

// Merges one answer into the gateway's stored record and stores it; a sensor
// height also updates the height datum whose number is the gateway id. One
// update per gateway id at a time in this process, so two answers close
// together both keep their blocks. A failed read writes nothing (a blank
// record must not replace the stored one); the store's error comes back.
boost::asio::awaitable<util::Result<void>> update_nb_gateway(redis::Store store, std::string id, Input answer);

// Writes a device's custom values to the hash `custom_data`; the outcome is dropped.
boost::asio::awaitable<void> save_custom_data(redis::Store store, std::uint64_t mac, std::vector<float> values);

// The device messaging fan-out, which lives with the HTTP API above this
// module; the start-up registers it. Until then a relayed request is logged
// at debug level and dropped.
using SendMessageHandler = std::function<void(const NbContext& context, db::SendMessageParams params)>;
void register_send_message_handler(SendMessageHandler handler);

// A send-message request that a gateway relayed (cmd 65535): started through
// the registered fan-out, not waited for.
void hand_over_send_message(const NbContext& context, db::SendMessageParams params);

}  // namespace quorvex::kqnb
