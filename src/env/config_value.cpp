/*
 * Reads environment variables and turns their text into integers and doubles by checked rules,
 * each failure returned as a util::Result error carrying one of the fixed messages below.
 * parse_integer checks the sign and the digits first, then builds the magnitude while testing it
 * against the type's limit, so overflow is caught before it happens. parse_float checks the whole
 * text against its own grammar before std::from_chars computes the value. When from_chars reports
 * out of range, overflows() decides from the text alone whether the result is infinity or zero.
 */
#include "env/config_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "util/text.hpp"

namespace quorvex::env {
namespace {

// These strings are the whole text of each error; the environment reader puts the variable name in
// front of them.
constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";
constexpr std::string_view kEmptyFloat = "cannot parse float from empty string";
constexpr std::string_view kInvalidFloat = "invalid float literal";

// ASCII digits only, and it takes a plain char directly, where std::isdigit needs a value
// representable as unsigned char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only capitals in text are folded, so lower_word must already be lower case: "InF" matches "inf",
// but "inf" never matches a lower_word of "INF".
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower_word[i]) {
            return false;
        }
    }
    return true;
}

// Decides the direction of a decimal literal that std::from_chars found out of
// range: its order of magnitude is that of its first non-zero digit plus the
// exponent. Out of range means beyond 1e308 or below 1e-323, so the sign of
// the order of magnitude is enough.
bool overflows(std::string_view digits_and_point, std::string_view exponent) {
    std::int64_t order = 0;
    bool found = false;
    std::size_t point = digits_and_point.find('.');
    std::string_view integer_part = digits_and_point.substr(0, point);
    std::string_view fraction_part =
        point == std::string_view::npos ? std::string_view{} : digits_and_point.substr(point + 1);
    const auto integer_digits = static_cast<std::int64_t>(integer_part.size());
    // For "0012.5" the first non-zero digit sits at index 2 of a four-digit integer part, so order
    // is 4 - 2 - 1 = 1. For "0.004" the integer part is all zeros and the third fraction digit
    // gives order -3.
    for (std::size_t i = 0; i < integer_part.size() && !found; ++i) {
        if (integer_part[i] != '0') {
            order = integer_digits - static_cast<std::int64_t>(i) - 1;
            found = true;
        }
    }
    for (std::size_t i = 0; i < fraction_part.size() && !found; ++i) {
        if (fraction_part[i] != '0') {
            order = -static_cast<std::int64_t>(i) - 1;
            found = true;
        }
    }
    // The exponent saturates: anything beyond a few thousand decides alone.
    std::int64_t exp = 0;
    bool exp_negative = false;
    std::size_t i = 0;
    // The exponent arrives without its 'e' but may still carry a sign.
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        exp_negative = exponent[0] == '-';
        i = 1;
    }
    // With exp capped at 2^40, exp * 10 + 9 still fits in int64, and no mantissa digit count can
    // bring the sum back across zero.
    constexpr std::int64_t kSaturated = std::int64_t{1} << 40;
    for (; i < exponent.size(); ++i) {
        exp = exp * 10 + (exponent[i] - '0');
        if (exp > kSaturated) {
            exp = kSaturated;
        }
    }
    // "1e400" gives 0 + 400 and so infinity; "1e-400" gives 0 - 400 and so zero.
    return order + (exp_negative ? -exp : exp) >= 0;
}

}  // namespace


// The text is copied at once, because the pointer from std::getenv may be invalidated by later
// changes to the environment.
std::optional<std::string> read_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    // Invalid UTF-8 counts as unset, so callers fall back to their defaults instead of failing.
    if (!util::valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

template <std::integral T>
util::Result<T> parse_integer(std::string_view text) {
    if (text.empty()) {
        return util::make_error(std::string(kEmptyInteger));
    }
    bool negative = false;
    std::size_t start = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        start = 1;
    }
    // A lone sign such as "+" or "-", and any minus sign for an unsigned type, give the
    // invalid-digit message rather than the empty-text one.
    if (start == text.size() || (negative && !std::is_signed_v<T>)) {
        return util::make_error(std::string(kInvalidDigit));
    }
    for (std::size_t i = start; i < text.size(); ++i) {
        if (!is_digit(text[i])) {
            return util::make_error(std::string(kInvalidDigit));
        }
    }
    // The magnitude of the most negative value is one more than the maximum.
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1
                                         : static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    std::uint64_t magnitude = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // The test proves magnitude * 10 + digit <= limit without overflowing uint64. For int8 and
        // "-128", limit is 128: after "12", (128 - 8) / 10 = 12 is not exceeded, so 128 is
        // accepted. For "-129", (128 - 9) / 10 = 11 < 12, so it fails as too small.
        if (magnitude > (limit - digit) / 10) {
            return util::make_error(std::string(negative ? kTooSmall : kTooLarge));
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        // Two's complement wrap-around is well defined from C++20 on and gives
        // the most negative value for a magnitude of max + 1.
        return static_cast<T>(static_cast<std::make_unsigned_t<T>>(0 - magnitude));
    }
    return static_cast<T>(magnitude);
}

// The template is defined only in this file, so an integer type not listed here would fail to
// link.
template util::Result<std::int8_t> parse_integer<std::int8_t>(std::string_view);
template util::Result<std::uint8_t> parse_integer<std::uint8_t>(std::string_view);
template util::Result<std::int16_t> parse_integer<std::int16_t>(std::string_view);
template util::Result<std::uint16_t> parse_integer<std::uint16_t>(std::string_view);
template util::Result<std::int32_t> parse_integer<std::int32_t>(std::string_view);
template util::Result<std::uint32_t> parse_integer<std::uint32_t>(std::string_view);
template util::Result<std::int64_t> parse_integer<std::int64_t>(std::string_view);
template util::Result<std::uint64_t> parse_integer<std::uint64_t>(std::string_view);

util::Result<double> parse_float(std::string_view text) {
    if (text.empty()) {
        return util::make_error(std::string(kEmptyFloat));
    }
    bool negative = false;
    std::string_view body = text;
    // The sign is removed first, so "-inf" and "+NaN" go through the same word checks, and the NaN
    // keeps the sign through std::copysign.
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(body, "nan")) {
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    }

    // Checked here in full: std::from_chars alone would accept a prefix and
    // the forms "nan(...)" and "infin".
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) {
        ++i;
        ++digits;
    }
    // ".5" and "5." are both accepted because only a total digit count of zero is rejected; "."
    // alone fails.
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return util::make_error(std::string(kInvalidFloat));
    }
    std::string_view mantissa = body.substr(0, i);
    std::string_view exponent;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        std::size_t exponent_start = ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            ++i;
        }
        std::size_t exponent_digits = 0;
        while (i < body.size() && is_digit(body[i])) {
            ++i;
            ++exponent_digits;
        }
        // "1e" and "1e+" fail here.
        if (exponent_digits == 0) {
            return util::make_error(std::string(kInvalidFloat));
        }
        exponent = body.substr(exponent_start, i - exponent_start);
    }
    // Any character left over, a trailing blank included, rejects the text.
    if (i != body.size()) {
        return util::make_error(std::string(kInvalidFloat));
    }

    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // std::from_chars leaves value unchanged when the result is out of range, so the direction is
    // worked out from the text: "1e999" becomes infinity and "1e-999" becomes zero.
    if (ec == std::errc::result_out_of_range) {
        value = overflows(mantissa, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc{} || end != body.data() + body.size()) {
        return util::make_error(std::string(kInvalidFloat));
    }
    // The sign is applied last, so "-1e999" gives negative infinity and "-0" gives negative zero.
    return sign * value;
}

}  // namespace quorvex::env
