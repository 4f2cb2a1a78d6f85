#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "util/result.hpp"

// The record of the connection on which a device was last seen.
namespace quorvex::mac_table {

enum : std::uint8_t {
    kProtocolTcp = 0,
    kProtocolUdp = 1,
    kProtocolMqtt = 2,
    kProtocolHttp = 3,
};

struct MacConnection {
    std::uint64_t mac = 0;
    std::uint8_t protocol = 0;   // 0 TCP, 1 UDP, 2 MQTT, 3 HTTP
    std::string addr;            // peer address and port, MQTT topic, or empty (HTTP)
    std::int64_t timestamp = 0;  // ms since the Unix epoch, UTC
    bool operator==(const MacConnection&) const = default;
};

// A record's `timestamp` for a device seen now.
std::int64_t record_time_now();

// Compact JSON, keys mac, protocol, addr, timestamp.
util::Result<std::string> serialize_mac_connection(const MacConnection& connection);
// All four keys required; other keys skipped; only white space may follow.
util::Result<MacConnection> read_mac_connection(std::string_view json);
// MacConnection { mac: 5, protocol: 0, addr: "10.0.0.9:40", timestamp: 1 }
std::string debug_text(const MacConnection& connection);

}  // namespace quorvex::mac_table

namespace quorvex::json {

template <>
struct Describe<mac_table::MacConnection> {
    static constexpr std::string_view name = "MacConnection";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"mac", &mac_table::MacConnection::mac},
        Field{"protocol", &mac_table::MacConnection::protocol},
        Field{"addr", &mac_table::MacConnection::addr},
        Field{"timestamp", &mac_table::MacConnection::timestamp},
    };
};

}  // namespace quorvex::json
