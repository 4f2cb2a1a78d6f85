/*
 * feed_stream adds each read to the peer's buffer and asks the frame cutter for one cut at a time.
 * It decodes tm7e and JT808 frames and routes them to handle_tm7e or handle_jt808, which append to
 * one StreamOutput in the order the frames were cut. For tm7e frames, chat commands are checked
 * before the frame kind; location frames become sources stamped with the call's time, and all
 * others go to parse_7e_response. JT808 location reports give a source and a general response,
 * text-message results give an event, time requests get a time reply and other ids a general
 * response. Bytes left unframed afterwards may be dropped by settle.
 */
#include "kq4g/parser_core.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/logger.h>

#include "kq4g/generate_8109.hpp"
#include "kq4g/ota.hpp"
#include "kq4g/parse_0200.hpp"
#include "kq4g/parse_7e.hpp"
#include "parsers/jt808/generate_808.hpp"
#include "parsers/jt808/parse_808.hpp"
#include "parsers/tm7e.hpp"
#include "util/log.hpp"

namespace quorvex::kq4g {
namespace {

using parsers::jt808::Jt808Frame;
using parsers::tm7e::Tm7eFrame;

// The trackers' text message, whose terminal response reports a command result.
constexpr std::uint16_t kTextMessage = 0x8300;

// Chat command numbers; 12 to 14 are tested as one range below.
constexpr std::uint8_t kTalkRequest = 9;
constexpr std::uint8_t kTalkAudio = 10;
constexpr std::uint8_t kTalkEnd = 11;
constexpr std::uint8_t kListenerReplyFirst = 12;
constexpr std::uint8_t kListenerReplyLast = 14;

constexpr auto& logger = util::log::logger<"quorvex::kq4g::parser">;

// Milliseconds since the Unix epoch, the `ts` that parse_7e_location expects.
std::int64_t to_ms(std::chrono::system_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// The shortest frame that yields a position source (a kind-0x80 frame).
constexpr std::size_t kShortestLocationFrame = 29;

// Turns `sources` from nothing into an empty list on first use; callers use it to mark that a
// frame was cut.
std::vector<db::PositionSource>& sources_of(StreamOutput& out) {
    if (!out.sources) out.sources.emplace();
    return *out.sources;
}

db::SendEventItem result_event(std::string_view tag, std::string_view peer, bool success) {
    return {db::event_id(tag), ota_result_json({std::string(peer), success})};
}

void handle_tm7e(std::string_view peer, const Tm7eFrame& frame, std::chrono::system_clock::time_point now,
                 StreamOutput& out) {
    // Chat commands come first, whatever the frame's kind.
    switch (frame.cmd) {
    case kTalkRequest:
    // Talk request and talk end carry no payload.
    case kTalkEnd: out.chat.push_back({frame.cmd, frame.kind, frame.addr, {}}); return;
    case kTalkAudio:
        // Talk audio carries the whole frame payload.
        out.chat.push_back({frame.cmd, frame.kind, frame.addr, {frame.payload.begin(), frame.payload.end()}});
        return;
    default: break;
    }
    if (frame.cmd >= kListenerReplyFirst && frame.cmd <= kListenerReplyLast) {
        // A listener reply with no data yields nothing, though its bytes are still consumed by the
        // caller.
        if (!frame.data.empty()) out.chat.push_back({frame.cmd, frame.kind, frame.addr, {frame.data[0]}});
        return;
    }
    // Location frames never reach parse_7e_response, and a location frame that fails to decode is
    // dropped.
    if (frame.kind == parsers::tm7e::kKindLocation) {
        auto source = parse_7e_location(frame, to_ms(now));
        if (source) sources_of(out).push_back(std::move(source).value());
        return;
    }
    // The count is taken first so that a reply added by parse_7e_response can be logged.
    const std::size_t replies = out.replies.size();
    parse_7e_response(peer, frame, out);
    if (out.replies.size() > replies && logger().should_log(spdlog::level::debug))
        logger().debug("send response: [{}]", fmt::join(out.replies.back(), ", "));
}

// A reply that failed to build is left out without notice.
void push_reply(util::Result<std::vector<std::uint8_t>> reply, StreamOutput& out) {
    if (reply) out.replies.push_back(std::move(reply).value());
}

void handle_jt808(std::string_view peer, const Jt808Frame& frame, std::chrono::system_clock::time_point now,
                  StreamOutput& out) {
    // Taken before the switch, so any decoded JT808 frame makes `sources` a list, even when it
    // yields no position.
    auto& sources = sources_of(out);
    switch (frame.msg_id) {
    case parsers::jt808::kLocationReport: {
        auto source = parse_location_report(frame);
        // An invalid report gets no acknowledgement.
        if (!source) return;
        sources.push_back(std::move(source).value());
        push_reply(parsers::jt808::general_response_8001(frame), out);
        return;
    }
    case parsers::jt808::kTerminalResponse: {
        const auto& body = frame.body;
        // Bytes 2 and 3 hold the answered message id (big-endian) and byte 4 the result, where 0
        // means success.
        if (body.size() < 5) return;
        const std::uint16_t answered = static_cast<std::uint16_t>(body[2] << 8 | body[3]);
        if (answered == kTextMessage) out.events.push_back(result_event("kq2-tr", peer, body[4] == 0));
        return;
    }
    // The time reply is built from the frame's mac and serial and the call's `now`.
    case parsers::jt808::kTimeRequest: push_reply(generate_8109_at(frame.mac, frame.serial, now), out); return;
    // Any other id gets a general acknowledgement.
    default: push_reply(parsers::jt808::general_response_8001(frame), out); return;
    }
}

}  // namespace

StreamOutput feed_stream(StreamBuffer& buffer, std::span<const std::uint8_t> chunk, std::string_view peer,
                         std::chrono::system_clock::time_point now) {
    StreamOutput out;
    if (chunk.empty()) return out;
    append_bytes(buffer, chunk);
    // A read carries many frames when the tracker is busy: room for them up front.
    out.sources.emplace().reserve(std::min<std::size_t>(buffer.size() / kShortestLocationFrame, 256));
    bool cut = false;  // the result stays nothing until a frame is cut
    // The debug lines run per frame; one test of the level spares the calls.
    const bool debug = logger().should_log(spdlog::level::debug);

    for (;;) {
        if (debug) logger().debug("check tm7e");
        const Cut next = next_cut(buffer);
        const auto frame = buffer.view().first(next.size);
        if (next.kind != CutKind::tm7e && debug) logger().debug("check jt808");
        // An incomplete frame stays in the buffer until the next read.
        if (next.kind == CutKind::need_more) break;
        if (next.kind == CutKind::tm7e) {
            const auto decoded = parsers::tm7e::parse_tm7e(frame);
            if (decoded) {
                if (debug) logger().debug("tm7e cmd: {:02x}", decoded->cmd);
                handle_tm7e(peer, *decoded, now, out);
                if (debug) logger().debug("cut: [{:02x}]", fmt::join(frame, ", "));
            }
            // `cut` is set even when decoding fails: the bytes are consumed anyway, so a bad frame
            // cannot stall the stream.
            cut = true;
        } else if (next.kind == CutKind::jt808) {
            const auto decoded = parsers::jt808::parse_frame_808(frame);
            if (decoded) handle_jt808(peer, *decoded, now, out);
            cut = true;
        }
        // Every cut other than need_more is consumed, whether or not it was decoded.
        consume(buffer, next.size);
        // An empty buffer ends the loop without another call to next_cut.
        if (buffer.size() == 0) break;
    }

    // Nothing (rather than an empty list) tells the caller that no frame was cut in this read.
    if (!cut) out.sources.reset();
    // The size is read before settle so the warning reports the bytes that were dropped.
    const std::size_t waiting = buffer.size();
    if (settle(buffer)) logger().warn("{} buffered bytes from {} form no frame: dropped", waiting, peer);
    return out;
}

}  // namespace quorvex::kq4g
