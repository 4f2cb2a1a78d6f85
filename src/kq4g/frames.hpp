#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The frame cutter of a 4G tracker connection: bytes in, the extent of the
// next whole frame out. It checks only what telling frames apart needs (a
// tm7e length and sum, a JT808 delimiter, escapes and check code) and never
// decodes a frame; the parser acts on the whole frames it cuts.
namespace quorvex::kq4g {

// A peer that buffers more than this without completing a frame loses its
// buffered bytes.
inline constexpr std::size_t kStreamBufferLimit = 128 * 1024;

inline constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

// The bytes of one peer not yet consumed, from `head` on.
struct FrameBuffer {
    std::vector<std::uint8_t> bytes;
    std::size_t head = 0;
    // Work already done on the current head, so that a frame arriving in many
    // small reads is not rescanned from its start each time.
    bool head_not_tm7e = false;     // the head can no longer start a tm7e frame
    std::size_t jt808_scanned = 0;  // bytes after the head known to hold no 0x7E
    // The stretch from the head to the next 0x7E is no JT808 frame, yet the
    // head may still open a tm7e frame that has not fully arrived.
    bool head_not_jt808 = false;
    // An intact JT808 frame inside the bytes a tm7e candidate at the head
    // would cover proves the head opens no tm7e frame, for a tm7e frame would
    // have to carry it, check code included. The delimiters are examined once
    // each across heads, so these are positions in `bytes`, not from the head.
    std::size_t inner_scanned = 0;           // every 0x7E before this was examined
    std::size_t inner_last = kNoPosition;    // the last 0x7E examined, at or after the head
    std::size_t intact_begin = kNoPosition;  // the first intact JT808 frame found at or after the head
    std::size_t intact_end = 0;
    // Running 8-bit sums: sums[i] is the sum of the bytes before bytes[i],
    // modulo 256 (one more entry than `bytes`). Every 0x7E of a garbage stretch
    // is a candidate tm7e head whose sum would otherwise cost up to 64 KiB.
    std::vector<std::uint8_t> sums = {0};

    std::size_t size() const { return bytes.size() - head; }
    std::span<const std::uint8_t> view() const { return std::span<const std::uint8_t>(bytes).subspan(head); }
};

enum class CutKind : std::uint8_t {
    tm7e,       // a whole tm7e frame of `size` bytes at the head
    jt808,      // a whole JT808 frame of `size` bytes, both delimiters included
    need_more,  // nothing can be cut until more bytes arrive
    skip,       // `size` bytes at the head belong to no frame
};

struct Cut {
    CutKind kind = CutKind::need_more;
    std::size_t size = 0;

    friend bool operator==(const Cut&, const Cut&) = default;
};

// Appends the bytes of a read.
void append_bytes(FrameBuffer& buffer, std::span<const std::uint8_t> chunk);

// What the head of the buffer holds; removes nothing.
Cut next_cut(FrameBuffer& buffer);

// Removes `count` bytes from the head (a cut frame or skipped bytes).
void consume(FrameBuffer& buffer, std::size_t count);

// Moves the unconsumed bytes to the front and, past the bound, drops them all.
// Returns whether bytes were dropped for the bound.
bool settle(FrameBuffer& buffer);

}  // namespace quorvex::kq4g
