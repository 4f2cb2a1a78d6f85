#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

// Primitives of the compact JSON writer; records are written by json/codec.hpp.
namespace quorvex::json {

// A JSON string: quotes, backslashes and control characters escaped, every
// other character (non-ASCII included) as itself.
void append_string(std::string& out, std::string_view text);

// The most characters a JSON string of `text` takes: every byte escaped as \u00XX.
inline std::size_t string_bound(std::string_view text) { return 2 + 6 * text.size(); }
// Writes the JSON string at `p`, which has room for string_bound(text); returns the end.
char* write_string(char* p, std::string_view text);

// "-9223372036854775808" is the longest integer.
inline constexpr std::size_t kMaxJsonInteger = 20;
template <std::integral I>
char* write_integer(char* p, I value) {
    return std::to_chars(p, p + kMaxJsonInteger, value).ptr;
}

template <std::integral I>
void append_integer(std::string& out, I value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace quorvex::json
