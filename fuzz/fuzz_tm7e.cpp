// Any bytes at the head of a tracker stream: the tm7e frame decoder, the
// encoder as its inverse, and the kind 0x80 location decoder on what it yields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "kq4g/parse_0200.hpp"
#include "parsers/tm7e.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex;
    const std::span<const std::uint8_t> buffer(data, size);
    const auto frame = parsers::tm7e::parse_tm7e(buffer);
    if (!frame) return 0;

    fuzz::check(frame->length <= size, "frame within the buffer");
    fuzz::check(frame->payload.data() >= data && frame->payload.data() + frame->payload.size() < data + frame->length,
                "payload inside the frame");
    fuzz::check(frame->payload.size() == frame->data.size() + 1 && frame->payload[0] == frame->cmd,
                "payload is the command and the data");
    const auto encoded = parsers::tm7e::generate_tm7e(frame->kind, frame->addr, frame->payload);
    fuzz::check(std::equal(encoded.begin(), encoded.end(), data, data + frame->length), "encoder inverts decoder");

    (void)kq4g::parse_7e_location(*frame, 0);
    return 0;
}
