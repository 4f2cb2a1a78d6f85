#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kq4g/parser_core.hpp"
#include "mac_table/tcp_writers.hpp"

// The 4G tracker stream of each peer address: the bytes of its connection that
// do not yet form a whole frame, kept from one read to the next. A read comes
// back as what its frames ask for (kq4g/parser_core.hpp); the road that owns
// the connection sends it off.
namespace quorvex::kq4g {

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

// Cuts and decodes one read of the handle's connection, stamped with the time
// of the call; one call at a time per peer.
StreamOutput feed_peer_stream(const PeerStreamHandle& stream, std::span<const std::uint8_t> bytes);

// Drops `peer`'s buffer; the gateway calls it when the connection closes, so a
// later connection from the same address starts clean.
void forget_peer(const mac_table::PeerAddress& peer);

// The peer address text of events: "a.b.c.d:port" or "[v6]:port".
std::string peer_text(const mac_table::PeerAddress& peer);

}  // namespace quorvex::kq4g
