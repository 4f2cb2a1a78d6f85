// The frame cutter alone: any bytes, cut into reads. Every cut frame must
// decode as what the cutter called it, a skip must make progress, and a
// JT808 frame must never be cut as a tm7e frame that swallows it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "kq4g/frames.hpp"
#include "parsers/jt808/parse_808.hpp"
#include "parsers/tm7e.hpp"

// Input: records of a control byte and up to 64 bytes; the control byte's low
// six bits give the read's length less one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex;
    kq4g::FrameBuffer buffer;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t wanted = (data[at] & 0x3F) + 1;
        ++at;
        const std::size_t length = std::min<std::size_t>(wanted, size - at);
        kq4g::append_bytes(buffer, std::span(data + at, length));
        at += length;
        for (;;) {
            const auto cut = kq4g::next_cut(buffer);
            if (cut.kind == kq4g::CutKind::need_more) {
                fuzz::check(kq4g::next_cut(buffer) == cut, "waiting is stable");
                break;
            }
            fuzz::check(cut.size > 0 && cut.size <= buffer.size(), "a cut lies within the buffer");
            const auto frame = buffer.view().first(cut.size);
            if (cut.kind == kq4g::CutKind::tm7e) {
                const auto decoded = parsers::tm7e::parse_tm7e(frame);
                fuzz::check(decoded && decoded->length == cut.size, "a tm7e cut is one whole tm7e frame");
                // No intact JT808 frame lies inside it, at whatever delimiter it starts.
                std::size_t open = 0;
                for (std::size_t i = 1; i < frame.size(); ++i) {
                    if (frame[i] != 0x7E) continue;
                    fuzz::check(!parsers::jt808::frame_808_intact(frame.subspan(open, i + 1 - open)),
                                "a tm7e cut swallows no JT808 frame");
                    open = i;
                }
            } else if (cut.kind == kq4g::CutKind::jt808) {
                fuzz::check(parsers::jt808::parse_frame_808(frame).has_value(), "a JT808 cut decodes");
            }
            kq4g::consume(buffer, cut.size);
            if (buffer.size() == 0) break;
        }
        kq4g::settle(buffer);
        fuzz::check(buffer.size() <= kq4g::kStreamBufferLimit, "the buffer stays within its bound");
        fuzz::check(buffer.sums.size() == buffer.bytes.size() + 1, "one running sum per byte");
    }
    return 0;
}
