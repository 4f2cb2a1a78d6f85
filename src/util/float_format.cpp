#include "util/float_format.hpp"

#include "util/display_number.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace quorvex::util {
namespace {

// Shortest round-trip digits of a finite, non-zero value: the value is
// 0.d1d2...dn * 10^point, i.e. `point` digits stand before the decimal point.
struct Digits {
    char d[32];
    int len = 0;
    int point = 0;
};

// Most coordinates and heights carry a handful of decimals. For those the
// shortest form is found directly. Take the most fractional digits K for which
// decimals of K digits still lie more than two units in the last place apart:
// at most one of them reads back as the value, and it is the integer M nearest
// to value * 10^K (the product's rounding error and the reading interval are
// each below a quarter). If M / 10^K, a correctly rounded division of exact
// numbers, gives the value back, M without its trailing zeros is the shortest
// form: a shorter decimal that read back would be M too. Anything else takes
// the general algorithm.
// value == m / 10^k with m free of trailing zeros (k >= 1), or of any k for
// an integral value (k == 0).
template <class F>
bool scaled_decimal(F magnitude, std::uint64_t& m_out, int& k_out) {
    constexpr bool is_float = std::is_same_v<F, float>;
    using Bits = std::conditional_t<is_float, std::uint32_t, std::uint64_t>;
    constexpr int mantissa_bits = is_float ? 23 : 52;
    constexpr int bias = is_float ? 127 : 1023;
    constexpr int max_k = is_float ? 10 : 22;
    static constexpr F kPow10[] = {F(1e0),  F(1e1),  F(1e2),  F(1e3),  F(1e4),  F(1e5),  F(1e6),  F(1e7),
                                   F(1e8),  F(1e9),  F(1e10), F(1e11), F(1e12), F(1e13), F(1e14), F(1e15),
                                   F(1e16), F(1e17), F(1e18), F(1e19), F(1e20), F(1e21), F(1e22)};
    // magnitude lies in [2^e, 2^(e+1)), one unit in the last place is
    // 2^(e - mantissa_bits), and K is the largest k with 10^k < 2^(mantissa_bits - 1 - e),
    // i.e. floor(n * log10(2)) for n = mantissa_bits - 1 - e (never an integer).
    const int e = static_cast<int>(std::bit_cast<Bits>(magnitude) >> mantissa_bits) - bias;
    const int n = mantissa_bits - 1 - e;
    if (n <= 3 || e < -bias + 1) return false;  // no fractional digit to gain, or subnormal
    int k = std::min((n * 78913) >> 18, max_k);
    const F scaled = magnitude * kPow10[k];
    // Below 2^(mantissa_bits - 1): the conversion is exact.
    auto m = static_cast<std::uint64_t>(scaled + F(0.5));
    if (m == 0 || static_cast<F>(m) / kPow10[k] != magnitude) return false;
    if (m % 100000000 == 0 && k >= 8) m /= 100000000, k -= 8;
    if (m % 10000 == 0 && k >= 4) m /= 10000, k -= 4;
    if (m % 100 == 0 && k >= 2) m /= 100, k -= 2;
    while (m % 10 == 0 && k >= 1) m /= 10, k -= 1;
    m_out = m;
    k_out = k;
    return true;
}

template <class F>
bool few_decimals(F magnitude, Digits& out) {
    std::uint64_t m;
    int k;
    if (!scaled_decimal(magnitude, m, k)) return false;
    auto res = std::to_chars(out.d, out.d + sizeof out.d, m);
    out.len = static_cast<int>(res.ptr - out.d);
    out.point = out.len - k;
    while (out.len > 1 && out.d[out.len - 1] == '0') --out.len;  // integral values
    return true;
}

template <class F>
Digits shortest_digits(F value) {
    Digits fast;
    if (few_decimals(std::fabs(value), fast)) return fast;
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    Digits out;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') out.d[out.len++] = *p;
    }
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exponent);  // to_chars always writes an exponent here
    out.point = exponent + 1;
    while (out.len > 1 && out.d[out.len - 1] == '0') --out.len;
    return out;
}

void append_exponent_form(std::string& out, const Digits& g) {
    out.push_back(g.d[0]);
    if (g.len > 1) {
        out.push_back('.');
        out.append(g.d + 1, g.len - 1);
    }
    out.push_back('e');
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, g.point - 1);
    out.append(buf, res.ptr);
}

void append_positional(std::string& out, const Digits& g) {
    if (g.point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-g.point), '0');
        out.append(g.d, g.len);
    } else if (g.point >= g.len) {
        out.append(g.d, g.len);
        out.append(static_cast<std::size_t>(g.point - g.len), '0');
        out.append(".0");
    } else {
        out.append(g.d, g.point);
        out.push_back('.');
        out.append(g.d + g.point, g.len - g.point);
    }
}

// Copies the positional or exponent form of `g` to `p`; returns the end.
char* write_digits(char* p, const Digits& g, int max_point, int min_point) {
    if (g.point > max_point || g.point <= min_point) {
        *p++ = g.d[0];
        if (g.len > 1) {
            *p++ = '.';
            std::memcpy(p, g.d + 1, static_cast<std::size_t>(g.len - 1));
            p += g.len - 1;
        }
        *p++ = 'e';
        return std::to_chars(p, p + 8, g.point - 1).ptr;
    }
    if (g.point <= 0) {
        *p++ = '0';
        *p++ = '.';
        std::memset(p, '0', static_cast<std::size_t>(-g.point));
        p += -g.point;
        std::memcpy(p, g.d, static_cast<std::size_t>(g.len));
        return p + g.len;
    }
    if (g.point >= g.len) {
        std::memcpy(p, g.d, static_cast<std::size_t>(g.len));
        p += g.len;
        std::memset(p, '0', static_cast<std::size_t>(g.point - g.len));
        p += g.point - g.len;
        *p++ = '.';
        *p++ = '0';
        return p;
    }
    std::memcpy(p, g.d, static_cast<std::size_t>(g.point));
    p += g.point;
    *p++ = '.';
    std::memcpy(p, g.d + g.point, static_cast<std::size_t>(g.len - g.point));
    return p + (g.len - g.point);
}

template <class F>
char* write_json(char* p, F value, int max_point, int min_point) {
    if (!std::isfinite(value)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    if (std::signbit(value)) *p++ = '-';
    const F magnitude = std::fabs(value);
    // An integral value whose neighbours are at most 1 apart (below 2^53 for
    // 64-bit, 2^24 for 32-bit values) is its own shortest form; whole metres,
    // levels and counters take this road, zero among them.
    constexpr F exact_integers = std::is_same_v<F, float> ? F(16777216.0) : F(9007199254740992.0);
    if (magnitude < exact_integers) {
        const auto whole = static_cast<std::uint64_t>(magnitude);
        if (static_cast<F>(whole) == magnitude) {
            p = std::to_chars(p, p + 20, whole).ptr;
            *p++ = '.';
            *p++ = '0';
            return p;
        }
    }
    // The common case, a few decimals in positional form, goes straight out.
    std::uint64_t m;
    int k;
    if (scaled_decimal(magnitude, m, k) && k >= 1) {
        char digits[24];
        const int len = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
        const int point = len - k;
        if (point > 0 && point <= max_point) {
            std::memcpy(p, digits, static_cast<std::size_t>(point));
            p += point;
            *p++ = '.';
            std::memcpy(p, digits + point, static_cast<std::size_t>(k));
            return p + k;
        }
        if (point <= 0 && point > min_point) {
            *p++ = '0';
            *p++ = '.';
            std::memset(p, '0', static_cast<std::size_t>(-point));
            p += -point;
            std::memcpy(p, digits, static_cast<std::size_t>(len));
            return p + len;
        }
    }
    return write_digits(p, shortest_digits(magnitude), max_point, min_point);
}
template <class F>
void append_debug(std::string& out, F value) {
    if (std::isnan(value)) {
        out.append("NaN");
        return;
    }
    if (std::signbit(value)) out.push_back('-');
    if (std::isinf(value)) {
        out.append("inf");
        return;
    }
    if (value == 0) {
        out.append("0.0");
        return;
    }
    F magnitude = std::fabs(value);
    Digits g = shortest_digits(value);
    if (magnitude < F(1e-4) || magnitude >= F(1e16)) {
        append_exponent_form(out, g);
    } else {
        append_positional(out, g);
    }
}

template <class F>
void append_display(std::string& out, F value) {
    if (std::isnan(value)) {
        out.append("NaN");
        return;
    }
    if (std::signbit(value)) out.push_back('-');
    if (std::isinf(value)) {
        out.append("inf");
        return;
    }
    if (value == 0) {
        out.push_back('0');
        return;
    }
    Digits g = shortest_digits(value);
    if (g.point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-g.point), '0');
        out.append(g.d, g.len);
    } else if (g.point >= g.len) {
        out.append(g.d, g.len);
        out.append(static_cast<std::size_t>(g.point - g.len), '0');
    } else {
        out.append(g.d, g.point);
        out.push_back('.');
        out.append(g.d + g.point, g.len - g.point);
    }
}

}  // namespace

void append_display_number(std::string& out, double value) { append_display(out, value); }
void append_display_number(std::string& out, float value) { append_display(out, value); }

std::string display_number(double value) {
    std::string s;
    append_display_number(s, value);
    return s;
}
std::string display_number(float value) {
    std::string s;
    append_display_number(s, value);
    return s;
}

char* write_json_number(char* p, double value) { return write_json(p, value, 16, -5); }
char* write_json_number(char* p, float value) { return write_json(p, value, 13, -6); }

void append_json_number(std::string& out, double value) {
    char buf[kMaxJsonNumber];
    out.append(buf, write_json_number(buf, value));
}
void append_json_number(std::string& out, float value) {
    char buf[kMaxJsonNumber];
    out.append(buf, write_json_number(buf, value));
}
void append_debug_number(std::string& out, double value) { append_debug(out, value); }
void append_debug_number(std::string& out, float value) { append_debug(out, value); }

std::string json_number(double value) {
    std::string s;
    append_json_number(s, value);
    return s;
}
std::string json_number(float value) {
    std::string s;
    append_json_number(s, value);
    return s;
}
std::string debug_number(double value) {
    std::string s;
    append_debug_number(s, value);
    return s;
}
std::string debug_number(float value) {
    std::string s;
    append_debug_number(s, value);
    return s;
}

}  // namespace quorvex::util
