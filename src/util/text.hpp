#pragma once

#include <optional>
#include <string>
#include <string_view>

// Small text tools shared by every module: UTF-8, hexadecimal digits,
// trimming and percent-encoding. Pure functions; nothing here allocates
// beyond the text it returns.
namespace quorvex::util {

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// The bytes as text, each ill-formed sequence (the longest start of one that
// went wrong) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

inline constexpr std::string_view kHexDigitsLower = "0123456789abcdef";
inline constexpr std::string_view kHexDigitsUpper = "0123456789ABCDEF";

// The value of a hexadecimal digit in either case; -1 for anything else.
int hex_value(char c);

// Appends two digits for the byte.
void append_hex_byte(std::string& out, unsigned char byte, std::string_view digits = kHexDigitsLower);

// The text without the given characters at either end (or only at the end).
std::string_view trim(std::string_view text, std::string_view blanks = " \t");
std::string_view trim_end(std::string_view text, std::string_view blanks = " \t");

// Each byte for which `escape` is true as "%" and two upper-case digits; the
// others as they are.
std::string percent_encode(std::string_view text, bool (*escape)(unsigned char byte));

// "%" and two hexadecimal digits become their byte; nothing when a "%" starts
// no such escape. "+" is left as it is.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace quorvex::util
