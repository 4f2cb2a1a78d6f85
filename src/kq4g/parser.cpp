#include "kq4g/parser.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "chat/talk_control.hpp"
#include "kq4g/generate_agps.hpp"
#include "redis/events.hpp"
#include "util/log.hpp"

namespace quorvex::kq4g {

struct PeerStream {
    std::mutex lock;  // one call at a time per peer, held only while the core runs
    StreamBuffer buffer;
};

namespace {

constexpr auto& logger = util::log::logger<"quorvex::kq4g::parser">;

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

void dispatch(const StreamContext& context, const PeerStreamHandle& stream, StreamOutput& out) {
    const mac_table::PeerAddress& peer = stream.peer;
    for (auto& event : out.events) redis::send_event(context.executor, context.store, std::move(event));
    for (auto& reply : out.replies) {
        if (stream.writer) {
            (void)stream.writer->enqueue(std::move(reply));
        } else {
            mac_table::send_to_tcp_client(peer, std::move(reply));
        }
    }
    for (auto& command : out.chat) hand_over_chat_command(context, peer, std::move(command));
    for (const auto& request : out.agps) {
        boost::asio::post(context.executor, [peer, request] {
            auto frame = generate_agps_reply(request.addr, request.kind);
            if (frame) mac_table::send_to_tcp_client(peer, std::move(*frame));
        });
    }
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

std::optional<std::vector<db::PositionSource>> parse_kq4g_stream(const StreamContext& context,
                                                                 const PeerStreamHandle& stream,
                                                                 std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    StreamOutput out;
    {
        std::lock_guard hold(stream.stream->lock);
        out = feed_stream(stream.stream->buffer, bytes, stream.peer_text, std::chrono::system_clock::now());
    }
    dispatch(context, stream, out);
    return std::move(out.sources);
}

std::optional<std::vector<db::PositionSource>> parse_kq4g_stream(const StreamContext& context,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 const mac_table::PeerAddress& peer) {
    if (bytes.empty()) return std::nullopt;
    return parse_kq4g_stream(context, open_peer_stream(peer), bytes);
}

void forget_peer(const mac_table::PeerAddress& peer) {
    auto& table = stream_buffers();
    std::lock_guard hold(table.lock);
    table.peers.erase(peer);
}

void hand_over_chat_command(const StreamContext& context, const mac_table::PeerAddress& peer, ChatCommand command) {
    chat::queue_chat_command(chat::ChatContext{context.store, context.executor}, peer, std::move(command));
}

}  // namespace quorvex::kq4g
