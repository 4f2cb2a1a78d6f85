// Any bytes as one delimited JT808 frame: the frame decoder, then the location
// report decoder on its body, the encoder as the decoder's inverse, and the
// command-line decode of the same bytes written in hexadecimal.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_support.hpp"
#include "kq4g/parse_0200.hpp"
#include "parsers/jt808/generate_808.hpp"
#include "parsers/jt808/parse_808.hpp"
#include "startup/cli.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorvex::fuzz::log_to_nowhere("quorvex::kq4g::parse_0200");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex;
    const auto frame = parsers::jt808::parse_frame_808(std::span<const std::uint8_t>(data, size));
    if (!frame) return 0;

    fuzz::check(frame->mac <= 999'999'999'999ULL, "12 BCD digits");
    fuzz::check(frame->body.size() + 15 <= size, "body no longer than the frame");
    const auto wire = parsers::jt808::build_frame_808(frame->mac, frame->msg_id, 0, frame->serial, frame->body);
    fuzz::check(wire.has_value(), "a decoded device number encodes");
    const auto again = parsers::jt808::parse_frame_808(*wire);
    fuzz::check(again && again->mac == frame->mac && again->msg_id == frame->msg_id && again->serial == frame->serial &&
                    again->body == frame->body,
                "decoder inverts encoder");

    const auto source = kq4g::parse_location_report(*frame);

    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        hex.push_back(digits[data[i] >> 4]);
        hex.push_back(digits[data[i] & 0x0F]);
    }
    const auto text = startup::decode_808_hex(hex);
    fuzz::check(text.has_value() == source.has_value(), "hex decode agrees with the frame decode");
    return 0;
}
