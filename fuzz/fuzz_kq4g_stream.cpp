// A tracker connection's reads: any bytes, cut into a sequence of chunks, fed
// to the stream core of one peer. Every reply must be a whole frame, and the
// peer's buffer must stay within its bound whatever arrives.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "agps/agps_data.hpp"
#include "fuzz_support.hpp"
#include "kq4g/generate_agps.hpp"
#include "kq4g/ota.hpp"
#include "kq4g/parser_core.hpp"
#include "parsers/jt808/parse_808.hpp"
#include "parsers/tm7e.hpp"

namespace {

// Past this many bytes fed, one input stops: enough to fill the buffer's bound.
constexpr std::size_t kMaxFed = 512 * 1024;

void check_reply(std::span<const std::uint8_t> reply) {
    using namespace quorvex;
    const auto tm7e = parsers::tm7e::parse_tm7e(reply);
    if (tm7e) {
        quorvex::fuzz::check(tm7e->length == reply.size(), "a tm7e reply is one whole frame");
        return;
    }
    quorvex::fuzz::check(parsers::jt808::parse_frame_808(reply).has_value(), "a reply is a tm7e or JT808 frame");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace quorvex;
    for (const char* target : {"quorvex::kq4g::parser", "quorvex::kq4g::parse_7e", "quorvex::kq4g::parse_0200",
                               "quorvex::kq4g::generate_8109", "quorvex::kq4g::generate_agps"})
        fuzz::log_to_nowhere(target);
    std::vector<std::uint8_t> image(1000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    kq4g::set_ota_image(image);
    agps::replace_agps_time_data(std::vector<std::uint8_t>(20, 0x11));
    for (int i = 0; i < 3; ++i) agps::append_agps_ephemeris(std::vector<std::uint8_t>(50, 0x22));
    return 0;
}

// Input: records of a control byte and up to 64 bytes. The control byte's low
// six bits give the chunk's length less one; its two high bits repeat the chunk
// 1, 4, 64 or 1024 times, so that small inputs can flood the buffer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex;
    static const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1741309503));
    static constexpr std::size_t kRepeats[] = {1, 4, 64, 1024};

    kq4g::StreamBuffer buffer;
    std::size_t fed = 0;
    std::size_t at = 0;
    while (at < size && fed < kMaxFed) {
        const std::uint8_t control = data[at++];
        const std::size_t length = std::min<std::size_t>((control & 0x3F) + 1, size - at);
        const std::span<const std::uint8_t> chunk(data + at, length);
        at += length;
        for (std::size_t r = 0; r < kRepeats[control >> 6] && fed < kMaxFed; ++r) {
            const auto out = kq4g::feed_stream(buffer, chunk, "127.0.0.1:9", now);
            fed += chunk.size();
            fuzz::check(buffer.size() <= kq4g::kStreamBufferLimit, "the buffer stays within its bound");
            fuzz::check(buffer.head == 0 && buffer.bytes.size() == buffer.size(), "consumed bytes are released");
            fuzz::check(buffer.sums.size() == buffer.bytes.size() + 1, "one running sum per byte");
            fuzz::check(out.sources.has_value() ||
                            (out.replies.empty() && out.events.empty() && out.chat.empty() && out.agps.empty()),
                        "only a cut frame produces anything");
            for (const auto& reply : out.replies) check_reply(reply);
            for (const auto& request : out.agps) {
                const auto reply = agps::generate_agps_reply(request.addr, request.kind);
                fuzz::check(reply.has_value(), "stored assistance data fits a frame");
                check_reply(*reply);
            }
        }
    }
    return 0;
}
