#include "kq4g/parser.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace quorvex::kq4g {

struct PeerStream {
    std::mutex lock;  // one call at a time per peer, held only while the core runs
    StreamBuffer buffer;
};

namespace {

// The buffers by peer address. The table lock covers the lookup only; each
// peer's own lock covers its call, so peers never wait for each other's bytes.
struct StreamBuffers {
    std::mutex lock;
    std::unordered_map<mac_table::PeerAddress, std::shared_ptr<PeerStream>> peers;
};

StreamBuffers& stream_buffers() {
    static StreamBuffers instance;
    return instance;
}

std::shared_ptr<PeerStream> peer_stream(const mac_table::PeerAddress& peer) {
    auto& table = stream_buffers();
    std::lock_guard hold(table.lock);
    auto& entry = table.peers[peer];
    if (!entry) entry = std::make_shared<PeerStream>();
    return entry;
}

}  // namespace

std::string peer_text(const mac_table::PeerAddress& peer) {
    const auto address = peer.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
    return fmt::format("{}:{}", address.to_string(), peer.port());
}

PeerStreamHandle open_peer_stream(const mac_table::PeerAddress& peer, std::shared_ptr<mac_table::TcpWriter> writer) {
    return PeerStreamHandle{peer, peer_text(peer), peer_stream(peer), std::move(writer)};
}

StreamOutput feed_peer_stream(const PeerStreamHandle& stream, std::span<const std::uint8_t> bytes) {
    std::lock_guard hold(stream.stream->lock);
    return feed_stream(stream.stream->buffer, bytes, stream.peer_text, std::chrono::system_clock::now());
}

void forget_peer(const mac_table::PeerAddress& peer) {
    auto& table = stream_buffers();
    std::lock_guard hold(table.lock);
    table.peers.erase(peer);
}

}  // namespace quorvex::kq4g
