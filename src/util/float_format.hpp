#pragma once

#include <cstddef>
#include <string>

namespace quorvex::util {

// Numbers are printed in two dialects and always at the value's own width, so a
// 32-bit height of 1.1 prints as 1.1, not as its 64-bit widening.
//
// JSON: shortest round-trip digits, an integral value keeps ".0", exponent form
// (1e16, 1.5e-7) outside [1e-5, 1e16) for 64-bit and [1e-6, 1e13) for 32-bit
// values, and "null" for NaN and the infinities.
void append_json_number(std::string& out, double value);
void append_json_number(std::string& out, float value);

// The same JSON form written at `p`, which must have room for kMaxJsonNumber
// characters ("-1.2345678901234567e-308" is the longest); returns the end.
inline constexpr std::size_t kMaxJsonNumber = 32;
char* write_json_number(char* p, double value);
char* write_json_number(char* p, float value);

// Debug text: shortest round-trip digits with at least one fractional digit,
// exponent form when the magnitude is at least 1e16 or non-zero below 1e-4,
// NaN, inf and -inf spelled out.
void append_debug_number(std::string& out, double value);
void append_debug_number(std::string& out, float value);

std::string json_number(double value);
std::string json_number(float value);
std::string debug_number(double value);
std::string debug_number(float value);

}  // namespace quorvex::util
