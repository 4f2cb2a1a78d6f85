#include "chat/chat_output.hpp"

#include <cstdio>
#include <string>

namespace quorvex::chat {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    // One call under the stream's own lock: lines of different tasks never mix.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void print_line(std::string_view line) { write_line(stdout, line); }

void print_error_line(std::string_view line) { write_line(stderr, line); }

}  // namespace quorvex::chat
