#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

// Primitives of the compact JSON writer; records are written by json/codec.hpp.
namespace quorvex::json {

// A JSON string: quotes, backslashes and control characters escaped, every
// other character (non-ASCII included) as itself.
void append_string(std::string& out, std::string_view text);

template <std::integral I>
void append_integer(std::string& out, I value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace quorvex::json
