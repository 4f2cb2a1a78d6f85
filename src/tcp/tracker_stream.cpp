/*
 * Feeds one read into a peer's tracker stream and sends off everything its frames asked for,
 * returning only the position sources to the caller. dispatch publishes the events on the store
 * and hands each reply to the handle's writer, falling back to send_to_tcp_client when the handle
 * has none. It then queues the chat commands for the peer and posts each assistance request to the
 * executor, where the reply frame is built and sent only if one was generated.
 */
#include "tcp/tracker_stream.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "agps/agps_data.hpp"
#include "chat/talk_control.hpp"
#include "redis/events.hpp"

namespace quorvex::tcp {

namespace {

// In the order the tracker protocols gave them: a chunk's events, its replies,
// its chat commands (which the chat rooms take one after another per
// connection), then its assistance-data replies.
void dispatch(const StreamContext& context, const kq4g::PeerStreamHandle& stream, kq4g::StreamOutput& out) {
    const mac_table::PeerAddress& peer = stream.peer;
    for (auto& event : out.events) redis::send_event(context.executor, context.store, std::move(event));
    for (auto& reply : out.replies) {
        if (stream.writer) {
            (void)stream.writer->enqueue(std::move(reply));
        } else {
            mac_table::send_to_tcp_client(peer, std::move(reply));
        }
    }
    for (auto& command : out.chat) {
        chat::queue_chat_command(chat::ChatContext{context.store, context.executor}, peer, std::move(command));
    }
    for (const auto& request : out.agps) {
        // peer and request are captured by value because out belongs to the caller and is gone by
        // the time the posted task runs.
        boost::asio::post(context.executor, [peer, request] {
            auto frame = agps::generate_agps_reply(request.addr, request.kind);
            if (frame) mac_table::send_to_tcp_client(peer, std::move(*frame));
        });
    }
}

}  // namespace

std::optional<std::vector<db::PositionSource>> parse_kq4g_stream(const StreamContext& context,
                                                                 const kq4g::PeerStreamHandle& stream,
                                                                 std::span<const std::uint8_t> bytes) {
    // An empty read returns none before the stream is touched. The caller can then tell it apart
    // from a read that completed no frames, which gives an empty vector.
    if (bytes.empty()) return std::nullopt;
    kq4g::StreamOutput out = kq4g::feed_peer_stream(stream, bytes);
    dispatch(context, stream, out);
    return std::move(out.sources);
}

std::optional<std::vector<db::PositionSource>> parse_kq4g_stream(const StreamContext& context,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 const mac_table::PeerAddress& peer) {
    if (bytes.empty()) return std::nullopt;
    return parse_kq4g_stream(context, kq4g::open_peer_stream(peer), bytes);
}

}  // namespace quorvex::tcp
