#include "kq4g/frames.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "parsers/jt808/parse_808.hpp"

namespace quorvex::kq4g {
namespace {

constexpr std::uint8_t kDelimiter = 0x7E;
constexpr std::size_t npos = std::string_view::npos;
// The shortest tm7e frame: delimiter, length, kind, address, command, sum.
constexpr std::size_t kShortestTm7e = 8;
// The kind whose address takes three bytes, one more than the others.
constexpr std::uint8_t kKindLongAddress = 5;
// The shortest JT808 frame: delimiter, 12-byte header, check code, delimiter.
constexpr std::size_t kShortestJt808 = 15;

std::size_t tm7e_length(std::span<const std::uint8_t> view) { return std::size_t{view[1]} << 8 | view[2]; }

// Whether the head may be a whole tm7e frame: false when its length field
// covers buffered bytes whose sum does not match, known without summing them.
bool tm7e_sum_may_match(const FrameBuffer& buffer, std::span<const std::uint8_t> view) {
    if (view.size() < kShortestTm7e || view[0] != kDelimiter) return true;
    const std::size_t length = tm7e_length(view);
    if (length == 0 || length > view.size()) return true;
    const auto sum = static_cast<std::uint8_t>(buffer.sums[buffer.head + length - 1] - buffer.sums[buffer.head]);
    return sum == view[length - 1];
}

// The length of the whole tm7e frame at the head, or 0 when there is none.
std::size_t whole_tm7e(const FrameBuffer& buffer, std::span<const std::uint8_t> view) {
    if (view.size() < kShortestTm7e || view[0] != kDelimiter) return 0;
    const std::size_t length = tm7e_length(view);
    if (length == 0 || length > view.size()) return 0;
    const auto sum = static_cast<std::uint8_t>(buffer.sums[buffer.head + length - 1] - buffer.sums[buffer.head]);
    if (sum != view[length - 1]) return 0;
    const std::size_t header = view[3] == kKindLongAddress ? 7 : 6;
    return length < header + 2 ? 0 : length;
}

// Whether a head that is no whole tm7e frame would stay so with more bytes:
// anything but a frame still arriving.
bool tm7e_failure_is_final(std::span<const std::uint8_t> view) {
    if (view[0] != kDelimiter) return true;
    if (view.size() < 3) return false;
    const std::size_t length = tm7e_length(view);
    return length == 0 || (view.size() >= kShortestTm7e && length <= view.size());
}

// The position of the next 0x7E at or after `from`, or npos.
std::size_t find_delimiter(std::span<const std::uint8_t> view, std::size_t from) {
    if (from >= view.size()) return npos;
    const void* hit = std::memchr(view.data() + from, kDelimiter, view.size() - from);
    if (hit == nullptr) return npos;
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - view.data());
}

// A JT808 head reads as a tm7e length too (7E 02 00 is a length of 512), and
// one tm7e sum in 256 matches by chance over whatever follows. Whether an
// intact JT808 frame, both delimiters included, lies before `end` (a position
// in `bytes`) and at or after the head: the first one found is kept, so that
// the heads cut in turn from a stretch of garbage do not rescan it.
bool intact_jt808_before(FrameBuffer& buffer, std::size_t end) {
    end = std::min(end, buffer.bytes.size());
    const std::uint8_t* const bytes = buffer.bytes.data();
    // Escapes keep 0x7E out of a JT808 frame: its delimiters are neighbours.
    // Bytes after `inner_last` and before `inner_scanned` hold no 0x7E.
    while (buffer.intact_begin == kNoPosition && buffer.inner_scanned < end) {
        const std::size_t open = buffer.inner_last;
        if (open == kNoPosition) {
            const void* hit = std::memchr(bytes + buffer.inner_scanned, kDelimiter, end - buffer.inner_scanned);
            if (hit == nullptr) {
                buffer.inner_scanned = end;
                break;
            }
            buffer.inner_last = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes);
            buffer.inner_scanned = buffer.inner_last + 1;
            continue;
        }
        // A frame's closing delimiter lies this far on at least. A delimiter
        // before it ends a stretch too short to be a frame, so the last such
        // one is the next opening worth a look, and garbage dense with
        // delimiters costs a step per frame's length, not per delimiter.
        const std::size_t reach = open + kShortestJt808 - 1;
        const std::size_t window_end = std::min(end, reach);
        std::size_t last = kNoPosition;
        for (std::size_t i = window_end; i-- > buffer.inner_scanned;) {
            if (bytes[i] == kDelimiter) {
                last = i;
                break;
            }
        }
        buffer.inner_scanned = std::max(buffer.inner_scanned, window_end);
        if (last != kNoPosition) {
            buffer.inner_last = last;
            continue;
        }
        if (window_end == end) break;
        const void* hit = std::memchr(bytes + buffer.inner_scanned, kDelimiter, end - buffer.inner_scanned);
        if (hit == nullptr) {
            buffer.inner_scanned = end;
            break;
        }
        const auto close = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes);
        buffer.inner_last = close;
        buffer.inner_scanned = close + 1;
        if (parsers::jt808::frame_808_intact(
                std::span<const std::uint8_t>(buffer.bytes).subspan(open, close + 1 - open))) {
            buffer.intact_begin = open;
            buffer.intact_end = close + 1;
        }
    }
    return buffer.intact_begin != kNoPosition && buffer.intact_end <= end;
}

}  // namespace

void append_bytes(FrameBuffer& buffer, std::span<const std::uint8_t> chunk) {
    buffer.bytes.insert(buffer.bytes.end(), chunk.begin(), chunk.end());
    std::size_t at = buffer.sums.size();
    buffer.sums.resize(at + chunk.size());
    std::uint8_t running = buffer.sums[at - 1];
    for (std::uint8_t b : chunk) buffer.sums[at++] = running = static_cast<std::uint8_t>(running + b);
}

Cut next_cut(FrameBuffer& buffer) {
    const auto view = buffer.view();
    if (view.empty()) return {CutKind::need_more, 0};

    if (!buffer.head_not_tm7e && !tm7e_sum_may_match(buffer, view)) buffer.head_not_tm7e = true;
    if (!buffer.head_not_tm7e) {
        if (const std::size_t length = whole_tm7e(buffer, view); length > 0) {
            // Most tm7e frames hold no 0x7E after their head, hence no JT808 frame.
            if (find_delimiter(view.first(length), 1) == npos) return {CutKind::tm7e, length};
            // The frames inside such a candidate would otherwise be swallowed unanswered.
            if (!intact_jt808_before(buffer, buffer.head + length)) return {CutKind::tm7e, length};
            if (buffer.intact_begin == buffer.head) return {CutKind::jt808, buffer.intact_end - buffer.head};
            buffer.head_not_tm7e = true;
        } else {
            buffer.head_not_tm7e = tm7e_failure_is_final(view);
        }
    }
    // A tm7e frame still arriving may hold a 0x7E anywhere (its length,
    // address or data): only a whole JT808 frame may be cut out of its head,
    // the rest waits until the tm7e frame is whole or proven not to be one.
    // A corrupt JT808 frame reads as such a head, and the intact frames behind
    // it must not wait for the hundreds of bytes its length announces.
    if (!buffer.head_not_tm7e && buffer.head_not_jt808) {
        if (!intact_jt808_before(buffer, buffer.head + tm7e_length(view))) return {CutKind::need_more, 0};
        buffer.head_not_tm7e = true;
    }
    const bool tm7e_arriving = !buffer.head_not_tm7e;

    if (view[0] != kDelimiter) {
        // Garbage: no frame starts before the next delimiter.
        const std::size_t next = find_delimiter(view, 1);
        return {CutKind::skip, next == npos ? view.size() : next};
    }
    // A closing delimiter whose frame was lost, or a stray one: the frame starts at the second.
    if (view.size() >= 2 && view[1] == kDelimiter) return {CutKind::skip, 1};
    if (view.size() < kShortestJt808) return {CutKind::need_more, 0};
    const std::size_t close = find_delimiter(view, 1 + buffer.jt808_scanned);
    if (close == npos) {
        buffer.jt808_scanned = view.size() - 1;
        return {CutKind::need_more, 0};
    }
    buffer.jt808_scanned = close - 1;
    const auto frame = view.first(close + 1);
    if (parsers::jt808::frame_808_intact(frame)) return {CutKind::jt808, frame.size()};
    if (tm7e_arriving) {
        buffer.head_not_jt808 = true;
        if (!intact_jt808_before(buffer, buffer.head + tm7e_length(view))) return {CutKind::need_more, 0};
    }
    // The delimiter that ended this undecodable stretch may open the next frame.
    return {CutKind::skip, close};
}

void consume(FrameBuffer& buffer, std::size_t count) {
    buffer.head += count;
    buffer.head_not_tm7e = false;
    buffer.jt808_scanned = 0;
    buffer.head_not_jt808 = false;
    if (buffer.intact_begin != kNoPosition && buffer.intact_begin < buffer.head) buffer.intact_begin = kNoPosition;
    if (buffer.inner_last != kNoPosition && buffer.inner_last < buffer.head) buffer.inner_last = kNoPosition;
    buffer.inner_scanned = std::max(buffer.inner_scanned, buffer.head);
}

bool settle(FrameBuffer& buffer) {
    if (buffer.head > 0) {
        const auto consumed = static_cast<std::ptrdiff_t>(buffer.head);
        buffer.bytes.erase(buffer.bytes.begin(), buffer.bytes.begin() + consumed);
        buffer.sums.erase(buffer.sums.begin(), buffer.sums.begin() + consumed);
        buffer.inner_scanned -= buffer.head;
        if (buffer.inner_last != kNoPosition) buffer.inner_last -= buffer.head;
        if (buffer.intact_begin != kNoPosition) {
            buffer.intact_begin -= buffer.head;
            buffer.intact_end -= buffer.head;
        }
        buffer.head = 0;
    }
    if (buffer.bytes.size() <= kStreamBufferLimit) return false;
    std::vector<std::uint8_t>().swap(buffer.bytes);
    std::vector<std::uint8_t>{0}.swap(buffer.sums);
    consume(buffer, 0);
    buffer.inner_scanned = 0;
    buffer.inner_last = kNoPosition;
    buffer.intact_begin = kNoPosition;
    return true;
}

}  // namespace quorvex::kq4g
