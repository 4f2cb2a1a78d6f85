#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvex::startup {

// The parsed command line.
struct Cli {
    // Hexadecimal text of one JT808 location frame to decode instead of serving.
    std::optional<std::string> parse;
};

// What reading the command line gives: the command line, or the status the
// process ends with because the parser has answered by itself (help and
// version on `out` with status 0, a usage error on `err` with status 2).
struct CliOutcome {
    std::optional<Cli> cli;
    int exit_status = 0;
};

CliOutcome parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// Hexadecimal text of one whole JT808 frame (either case) to the one-line text
// form of the position source its body yields.
util::Result<std::string> decode_808_hex(std::string_view hex);

// The command-line decode: prints that text and a newline on standard output.
// A failure is returned, not printed, so that the caller decides how the
// process ends.
util::Result<void> parse_808_hex(std::string_view hex);

}  // namespace quorvex::startup
