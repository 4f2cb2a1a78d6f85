// Any bytes from a Redis server: the RESP decoder on the whole input and on
// the same bytes arriving in small pieces, and the reply shapes on whatever
// it reads. Nothing may crash, read out of bounds or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "redis/client/resp.hpp"

namespace {

using namespace quorvex::redis;

// Small limits so that the bounds themselves are reached within -max_len.
constexpr Limits kLimits{.max_bulk = 512, .max_elements = 256, .max_depth = 8, .max_line = 64};

struct Outcome {
    std::vector<std::string> replies;
    std::optional<std::string> error;
    std::size_t consumed = 0;
};

void read_shapes(const Reply& reply) {
    (void)reply_to_optional_text(reply);
    (void)reply_to_pairs(reply);
    (void)reply_to_optional_texts(reply);
}

// Decodes as many replies as the input holds, handing the decoder at most
// `piece` new bytes at a time (0: everything at once).
Outcome decode_all(std::string_view input, std::size_t piece) {
    Outcome outcome;
    Parser parser(kLimits);
    std::size_t available = piece == 0 ? input.size() : 0;
    for (;;) {
        const auto step = parser.feed(input.substr(outcome.consumed, available - outcome.consumed));
        outcome.consumed += step.consumed;
        quorvex::fuzz::check(outcome.consumed <= available, "consumed only what it was given");
        if (step.status == Parser::Status::error) {
            outcome.error = parser.error();
            return outcome;
        }
        if (step.status == Parser::Status::complete) {
            const Reply reply = parser.take();
            read_shapes(reply);
            outcome.replies.push_back(describe_reply(reply));
            continue;
        }
        if (available == input.size()) return outcome;
        available = std::min(input.size(), available + piece);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    const Outcome whole = decode_all(input, 0);
    const Outcome pieces = decode_all(input, piece);
    quorvex::fuzz::check(whole.replies == pieces.replies, "same replies however the bytes arrive");
    quorvex::fuzz::check(whole.error == pieces.error, "same error however the bytes arrive");
    if (!whole.error) quorvex::fuzz::check(whole.consumed == pieces.consumed, "same bytes taken");

    // The input's lines as the words of a command: the decoder reads back what the encoder wrote.
    Command command;
    std::size_t start = 0;
    while (start <= input.size() && command.size() < 8) {
        const auto end = input.find('\n', start);
        command.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const auto decoded = decode_reply(encode_command(command));
    quorvex::fuzz::check(decoded.has_value(), "an encoded command decodes");
    quorvex::fuzz::check(decoded->first.elements.size() == command.size(), "every word comes back");
    for (std::size_t i = 0; i < command.size(); ++i) {
        quorvex::fuzz::check(decoded->first.elements[i].text == command[i], "words come back unchanged");
    }
    return 0;
}
