#include "kq4g/stream_core.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/logger.h>

#include "kq4g/generate_8109.hpp"
#include "kq4g/ota.hpp"
#include "kq4g/parse_0200.hpp"
#include "parsers/jt808/parse_808.hpp"
#include "parsers/tm7e.hpp"
#include "util/log.hpp"

namespace quorvex::kq4g {
namespace {

using parsers::jt808::Jt808Frame;
using parsers::tm7e::Tm7eFrame;

constexpr std::uint8_t kDelimiter = 0x7E;
// The shortest JT808 frame: delimiter, 12-byte header, check code, delimiter.
constexpr std::size_t kShortestJt808 = 15;
// The trackers' text message, whose terminal response reports a command result.
constexpr std::uint16_t kTextMessage = 0x8300;

constexpr std::uint8_t kTalkRequest = 9;
constexpr std::uint8_t kTalkAudio = 10;
constexpr std::uint8_t kTalkEnd = 11;
constexpr std::uint8_t kListenerReplyFirst = 12;
constexpr std::uint8_t kListenerReplyLast = 14;

constexpr std::uint8_t kResultReport = 1;
constexpr std::uint8_t kDeviceResultReport = 2;
constexpr std::uint8_t kUpgradeAnswer = 3;
constexpr std::uint8_t kChunkRequest = 4;
constexpr std::uint8_t kUpgradeOutcome = 5;
constexpr std::uint8_t kAgpsRequest = 7;

spdlog::logger& logger() {
    static const auto instance = util::log::get("quorvex::kq4g::parser");
    return *instance;
}

spdlog::logger& response_logger() {
    static const auto instance = util::log::get("quorvex::kq4g::parse_7e");
    return *instance;
}

std::int64_t to_ms(std::chrono::system_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// The shortest frame that yields a position source (a kind-0x80 frame).
constexpr std::size_t kShortestLocationFrame = 29;

std::vector<db::PositionSource>& sources_of(StreamOutput& out) {
    if (!out.sources) out.sources.emplace();
    return *out.sources;
}

db::SendEventItem result_event(std::string_view tag, std::string_view peer, bool success) {
    return {db::event_id(tag), ota_result_json({std::string(peer), success})};
}

// Command responses of the trackers (kind 2); other kinds are ignored.
void parse_7e_response(std::string_view peer, const Tm7eFrame& frame, StreamOutput& out) {
    response_logger().info("parse_7e_response: {}", frame.cmd);
    if (frame.kind != parsers::tm7e::kKindResponse) return;
    switch (frame.cmd) {
    case kResultReport:
    case kDeviceResultReport:
        if (frame.data.empty()) return;
        out.events.push_back(result_event(frame.cmd == kResultReport ? "kq2-tr" : "kq2-dr", peer, frame.data[0] == 1));
        return;
    case kUpgradeAnswer:
    case kChunkRequest:
    case kUpgradeOutcome: {
        auto outcome = handle_firmware_command(peer, frame);
        for (auto& event : outcome.events) out.events.push_back(std::move(event));
        if (outcome.reply) {
            if (logger().should_log(spdlog::level::debug))
                logger().debug("send response: [{}]", fmt::join(*outcome.reply, ", "));
            out.replies.push_back(std::move(*outcome.reply));
        }
        return;
    }
    case kAgpsRequest: out.agps.push_back({frame.addr, frame.kind}); return;
    default: return;
    }
}

void handle_tm7e(std::string_view peer, const Tm7eFrame& frame, std::chrono::system_clock::time_point now,
                 StreamOutput& out) {
    // Chat commands come first, whatever the frame's kind.
    switch (frame.cmd) {
    case kTalkRequest:
    case kTalkEnd: out.chat.push_back({frame.cmd, frame.kind, frame.addr, {}}); return;
    case kTalkAudio:
        out.chat.push_back({frame.cmd, frame.kind, frame.addr, {frame.payload.begin(), frame.payload.end()}});
        return;
    default: break;
    }
    if (frame.cmd >= kListenerReplyFirst && frame.cmd <= kListenerReplyLast) {
        if (!frame.data.empty()) out.chat.push_back({frame.cmd, frame.kind, frame.addr, {frame.data[0]}});
        return;
    }
    if (frame.kind == parsers::tm7e::kKindLocation) {
        auto source = parse_7e_location(frame, to_ms(now));
        if (source) sources_of(out).push_back(std::move(source).value());
        return;
    }
    parse_7e_response(peer, frame, out);
}

void push_reply(util::Result<std::vector<std::uint8_t>> reply, StreamOutput& out) {
    if (reply) out.replies.push_back(std::move(reply).value());
}

void handle_jt808(std::string_view peer, const Jt808Frame& frame, std::chrono::system_clock::time_point now,
                  StreamOutput& out) {
    auto& sources = sources_of(out);
    switch (frame.msg_id) {
    case parsers::jt808::kLocationReport: {
        auto source = parse_location_report(frame);
        if (!source) return;
        sources.push_back(std::move(source).value());
        push_reply(parsers::jt808::general_response_8001(frame), out);
        return;
    }
    case parsers::jt808::kTerminalResponse: {
        const auto& body = frame.body;
        if (body.size() < 5) return;
        const std::uint16_t answered = static_cast<std::uint16_t>(body[2] << 8 | body[3]);
        if (answered == kTextMessage) out.events.push_back(result_event("kq2-tr", peer, body[4] == 0));
        return;
    }
    case parsers::jt808::kTimeRequest: push_reply(generate_8109_at(frame.mac, frame.serial, now), out); return;
    default: push_reply(parsers::jt808::general_response_8001(frame), out); return;
    }
}

void advance(StreamBuffer& buffer, std::size_t count) {
    buffer.head += count;
    buffer.head_not_tm7e = false;
    buffer.jt808_scanned = 0;
}

void append(StreamBuffer& buffer, std::span<const std::uint8_t> chunk) {
    buffer.bytes.insert(buffer.bytes.end(), chunk.begin(), chunk.end());
    std::size_t at = buffer.sums.size();
    buffer.sums.resize(at + chunk.size());
    std::uint8_t running = buffer.sums[at - 1];
    for (std::uint8_t b : chunk) buffer.sums[at++] = running = static_cast<std::uint8_t>(running + b);
}

// Whether the head may be a whole tm7e frame: false when its length field
// covers buffered bytes whose sum does not match, known without summing them.
bool tm7e_sum_may_match(const StreamBuffer& buffer) {
    const auto view = std::span<const std::uint8_t>(buffer.bytes).subspan(buffer.head);
    if (view.size() < 8 || view[0] != kDelimiter) return true;
    const std::size_t length = std::size_t{view[1]} << 8 | view[2];
    if (length == 0 || length > view.size()) return true;
    const auto sum = static_cast<std::uint8_t>(buffer.sums[buffer.head + length - 1] - buffer.sums[buffer.head]);
    return sum == view[length - 1];
}

// Whether a failed tm7e decode at the head would fail the same way with more
// bytes: anything but a frame still arriving.
bool tm7e_failure_is_final(std::span<const std::uint8_t> view) {
    if (view[0] != kDelimiter) return true;
    if (view.size() < 3) return false;
    const std::size_t length = std::size_t{view[1]} << 8 | view[2];
    return length == 0 || (view.size() >= 8 && length <= view.size());
}

// The position of the next 0x7E at or after `from`, or npos.
std::size_t find_delimiter(std::span<const std::uint8_t> view, std::size_t from) {
    if (from >= view.size()) return std::string_view::npos;
    const void* hit = std::memchr(view.data() + from, kDelimiter, view.size() - from);
    if (hit == nullptr) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - view.data());
}

void compact(StreamBuffer& buffer) {
    if (buffer.head == 0) return;
    const auto consumed = static_cast<std::ptrdiff_t>(buffer.head);
    buffer.bytes.erase(buffer.bytes.begin(), buffer.bytes.begin() + consumed);
    buffer.sums.erase(buffer.sums.begin(), buffer.sums.begin() + consumed);
    buffer.head = 0;
}

}  // namespace

StreamOutput feed_stream(StreamBuffer& buffer, std::span<const std::uint8_t> chunk, std::string_view peer,
                         std::chrono::system_clock::time_point now) {
    StreamOutput out;
    if (chunk.empty()) return out;
    append(buffer, chunk);
    // A read carries many frames when the tracker is busy: room for them up front.
    out.sources.emplace().reserve(std::min<std::size_t>(buffer.size() / kShortestLocationFrame, 256));
    bool cut = false;  // the result stays nothing until a frame is cut
    // The debug lines run per frame; one test of the level spares the calls.
    const bool debug = logger().should_log(spdlog::level::debug);

    while (buffer.size() > 0) {
        const auto view = std::span<const std::uint8_t>(buffer.bytes).subspan(buffer.head);
        if (debug) logger().debug("check tm7e");
        if (!buffer.head_not_tm7e && !tm7e_sum_may_match(buffer)) buffer.head_not_tm7e = true;
        if (!buffer.head_not_tm7e) {
            const auto frame = parsers::tm7e::parse_tm7e(view);
            if (frame) {
                if (debug) logger().debug("tm7e cmd: {:02x}", frame->cmd);
                handle_tm7e(peer, *frame, now, out);
                if (debug) logger().debug("cut: [{:02x}]", fmt::join(view.first(frame->length), ", "));
                cut = true;
                advance(buffer, frame->length);
                continue;
            }
            buffer.head_not_tm7e = tm7e_failure_is_final(view);
        }

        if (debug) logger().debug("check jt808");
        if (view[0] != kDelimiter) {
            // Garbage: no frame starts before the next delimiter.
            const std::size_t next = find_delimiter(view, 1);
            advance(buffer, next == std::string_view::npos ? view.size() : next);
            continue;
        }
        if (view.size() >= 2 && view[1] == kDelimiter) {
            // A closing delimiter whose frame was lost, or a stray one: the frame starts at the second.
            advance(buffer, 1);
            continue;
        }
        if (view.size() < kShortestJt808) break;
        const std::size_t close = find_delimiter(view, 1 + buffer.jt808_scanned);
        if (close == std::string_view::npos) {
            buffer.jt808_scanned = view.size() - 1;
            break;
        }
        auto frame = parsers::jt808::parse_frame_808(view.first(close + 1));
        if (!frame) {
            // The delimiter that ended this undecodable stretch may open the next frame.
            advance(buffer, close);
            continue;
        }
        advance(buffer, close + 1);
        cut = true;
        handle_jt808(peer, *frame, now, out);
    }

    if (!cut) out.sources.reset();
    compact(buffer);
    if (buffer.size() > kStreamBufferLimit) {
        logger().warn("{} buffered bytes from {} form no frame: dropped", buffer.size(), peer);
        std::vector<std::uint8_t>().swap(buffer.bytes);
        std::vector<std::uint8_t>{0}.swap(buffer.sums);
        advance(buffer, 0);
    }
    return out;
}

}  // namespace quorvex::kq4g
