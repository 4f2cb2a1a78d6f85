#pragma once

#include <atomic>
#include <cstdint>

// The byte counts of device traffic since the counter task last took them.
namespace quorvex::counter {

// Every chunk read from a device connection, whatever it decodes to. Added to
// without a lock by the connection tasks; taken and zeroed by the counter task.
inline std::atomic<std::uint64_t> tcp_traffic_bytes{0};
// Payload bytes of every message the gateway broker delivers, whatever its fate later.
inline std::atomic<std::uint64_t> mqtt_traffic_bytes{0};

}  // namespace quorvex::counter
