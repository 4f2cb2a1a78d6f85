#pragma once

#include <string_view>

// Chat writes plain lines, not log events: operators watch them live, so each
// leaves whole (one write, never interleaved with another line) and at once.
namespace quorvex::chat {

// `line` and a line break on standard output, flushed.
void print_line(std::string_view line);

// `line` and a line break on standard error, flushed.
void print_error_line(std::string_view line);

}  // namespace quorvex::chat
