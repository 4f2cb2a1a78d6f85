#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "db/structs.hpp"
#include "kq4g/parser.hpp"
#include "mac_table/tcp_writers.hpp"
#include "redis/ops.hpp"

// The 4G tracker stream as the TCP gateway serves it: the tracker protocols
// cut and decode each read, and everything its frames ask for (replies,
// events, chat commands, assistance data) is sent off here without waiting.
namespace quorvex::tcp {

// Where what a chunk asks for goes besides the device: events are published
// on `store`, chat commands and assistance replies run on `executor`.
struct StreamContext {
    redis::Store store;
    boost::asio::any_io_executor executor;
};

// Handles one read of the handle's connection; one call at a time per peer.
// Nothing for an empty read; else the position sources of the frames the read
// completed, in order (possibly none).
std::optional<std::vector<db::PositionSource>> parse_kq4g_stream(const StreamContext& context,
                                                                 const kq4g::PeerStreamHandle& stream,
                                                                 std::span<const std::uint8_t> bytes);

// The same for one read of `peer`, its buffer looked up for this call.
std::optional<std::vector<db::PositionSource>> parse_kq4g_stream(const StreamContext& context,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 const mac_table::PeerAddress& peer);

}  // namespace quorvex::tcp
