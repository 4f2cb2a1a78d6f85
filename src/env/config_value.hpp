#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

// The reading rules of configuration values, shared by the configuration
// record and the readers of structured settings texts (the RSSI settings).
namespace quorvex::env {


// The value of an environment variable, or nothing when it is unset or its
// value is not valid UTF-8 (both count as unset).
std::optional<std::string> read_variable(const char* name);

// An optional sign and one or more ASCII digits, nothing else; a minus sign
// only for signed types. The error text names the kind of failure: empty
// text, invalid digit, number too large or number too small.
template <std::integral T>
util::Result<T> parse_integer(std::string_view text);

// An optional sign and a decimal number with optional point, fraction and
// exponent, or inf / infinity / nan in any case; no surrounding blanks. The
// nearest double; too large gives infinity, too small gives zero.
util::Result<double> parse_float(std::string_view text);

}  // namespace quorvex::env
