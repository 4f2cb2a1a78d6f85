/*
 * Reads the command line with CLI11 and decodes a hex JT808 frame for --parse. parse_cli turns
 * help, version and parse errors into an exit status instead of a Cli. decode_808_hex goes from
 * hex to bytes, then to a frame, then to the location report, and stops at the first error;
 * parse_808_hex prints the text.
 */
#include "startup/cli.hpp"

#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "kq4g/parse_0200.hpp"
#include "parsers/jt808/parse_808.hpp"

namespace quorvex::startup {

namespace {

constexpr int usage_error_status = 2;

// Two digits make one byte, high digit first, in either case, so "0aFF" gives {0x0A, 0xFF}. An odd
// length is refused before any digit is read. The first bad digit ends the decode and is named by
// its index in hex.
util::Result<std::vector<std::uint8_t>> decode_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return util::make_error("Odd number of digits");
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        // The high digit is blamed before the low one; hex.size() means both digits are valid.
        const std::size_t bad = high < 0 ? i : low < 0 ? i + 1 : hex.size();
        if (bad < hex.size()) {
            const auto c = static_cast<unsigned char>(hex[bad]);
            // Quotes, backslashes and control bytes are shown as \xNN so the quoted character
            // stays unambiguous.
            const bool printable = c >= 0x20 && c < 0x7F && c != '\'' && c != '\\';
            return util::make_error(printable ? fmt::format("Invalid character '{}' at position {}", hex[bad], bad)
                                              : fmt::format("Invalid character '\\x{:02x}' at position {}", c, bad));
        }
        out[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return out;
}

}  // namespace

CliOutcome parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app("Quorvex", "quorvex");
    app.set_version_flag("-V,--version", "quorvex 0.4.7");
    std::string parse;
    CLI::Option* parse_option = app.add_option("-p,--parse", parse, "parse hex string")->type_name("PARSE");
    // A second --parse would silently replace the first frame; reject it instead.
    parse_option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // The message is the error text followed by the usage line.
    app.failure_message([](const CLI::App* failed, const CLI::Error& error) {
        return std::string(error.what()) + "\n" + CLI::Formatter().make_usage(failed, failed->get_name());
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error, out, err);
        // Help and version end with CLI11's success code; every other code it
        // has is its own numbering, while a usage error ends with 2.
        return CliOutcome{std::nullopt, status == static_cast<int>(CLI::ExitCodes::Success) ? 0 : usage_error_status};
    }

    Cli cli;
    // count() tells an absent option from an empty one, so -p "" gives an empty string rather than
    // no parse.
    if (parse_option->count() > 0) cli.parse = parse;
    return CliOutcome{std::move(cli), 0};
}

util::Result<std::string> decode_808_hex(std::string_view hex) {
    auto bytes = decode_hex(hex);
    if (!bytes) return std::move(bytes).error();
    auto frame = parsers::jt808::parse_frame_808(*bytes);
    if (!frame) return std::move(frame).error();
    auto source = kq4g::parse_location_report(*frame);
    if (!source) return std::move(source).error();
    return db::debug_text(*source);
}

util::Result<void> parse_808_hex(std::string_view hex) {
    auto text = decode_808_hex(hex);
    if (!text) return std::move(text).error();
    // decode_808_hex's text carries no line end; it is added only for printing, and the flush
    // makes the output appear before the process ends.
    text->push_back('\n');
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace quorvex::startup
