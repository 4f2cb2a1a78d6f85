#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "db/structs.hpp"
#include "kq4g/parser_core.hpp"
#include "mac_table/tcp_writers.hpp"
#include "redis/ops.hpp"

// The 4G tracker stream as the TCP gateway sees it: one buffer per peer
// address, and everything a chunk asks for (replies, events, chat commands,
// assistance data) sent off without waiting.
namespace quorvex::kq4g {

// Where what a chunk asks for goes besides the device: events are published
// on `store`, assistance replies are built on `executor`.
struct StreamContext {
    redis::Store store;
    boost::asio::any_io_executor executor;
};

struct PeerStream;

// One connection's hold on its peer's buffer, taken once when the connection
// opens: its reads then reach the buffer, and its replies its own writer,
// with no look-up in a table shared by every connection.
struct PeerStreamHandle {
    mac_table::PeerAddress peer;
    std::string peer_text;
    std::shared_ptr<PeerStream> stream;
    // Where the chunk's replies go; none: to whichever writer is registered under the peer.
    std::shared_ptr<mac_table::TcpWriter> writer;
};

// Finds or makes `peer`'s buffer (one look-up in the table).
PeerStreamHandle open_peer_stream(const mac_table::PeerAddress& peer,
                                  std::shared_ptr<mac_table::TcpWriter> writer = nullptr);

// Handles one read of the handle's connection; one call at a time per peer.
// Nothing for an empty read; else the position sources of the frames the read
// completed, in order (possibly none).
std::optional<std::vector<db::PositionSource>> parse_kq4g_stream(const StreamContext& context,
                                                                 const PeerStreamHandle& stream,
                                                                 std::span<const std::uint8_t> bytes);

// The same for one read of `peer`, its buffer looked up for this call.
std::optional<std::vector<db::PositionSource>> parse_kq4g_stream(const StreamContext& context,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 const mac_table::PeerAddress& peer);

// Drops `peer`'s buffer; the gateway calls it when the connection closes, so a
// later connection from the same address starts clean.
void forget_peer(const mac_table::PeerAddress& peer);

// The peer address text of events: "a.b.c.d:port" or "[v6]:port".
std::string peer_text(const mac_table::PeerAddress& peer);

// Where chat commands leave the stream for the chat rooms, which take a
// connection's commands one after another in the order they came.
void hand_over_chat_command(const StreamContext& context, const mac_table::PeerAddress& peer, ChatCommand command);

}  // namespace quorvex::kq4g
