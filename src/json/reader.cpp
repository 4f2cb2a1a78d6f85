/*
 * Parses JSON text on demand: the caller walks the document with begin_object/next_key and
 * begin_array/next_element and reads each scalar with read_null, read_bool, read_number or
 * read_string, and every call advances pos_ through text_. Errors are sticky: the first failure
 * records a message and position, and every entry point returns false or -1 once failed_ is set.
 * depth_ counts open containers: the begin calls raise it, and it drops when next_key or
 * next_element consumes the closing bracket. Strings without escapes come back as views into the
 * text; strings with escapes are decoded into a scratch buffer. When a value has the wrong type,
 * the reader consumes it in order to name it in the error message.
 */
#include "json/reader.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/debug_text.hpp"
#include "util/float_format.hpp"
#include "util/text.hpp"

namespace quorvex::json {
namespace {

// Nesting beyond this is refused so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Holds 10^0 through 10^22, each exactly representable as a double. read_number indexes it by the
// count of fraction digits on its fast path.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Bytes a string holds as they are: printable ASCII other than the quote and
// the backslash. Everything else takes the slow path (escapes, UTF-8, errors).
constexpr auto kPlainStringByte = [] {
    // Every entry starts as false. Only 0x20..0x7F, minus the quote and the backslash, are set
    // true, so control bytes and every byte at or above 0x80 stop the fast scan.
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
    return table;
}();

// Picks a 1- to 4-byte encoding from the code point's range. For example, U+00E9 gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. The only caller passes values up to
// 0x10FFFF that are not surrogates.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the well-formed UTF-8 sequence at `p`, or 0 (overlong forms,
// surrogates and code points above U+10FFFF are ill-formed).
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    unsigned char b0 = p[0];
    // Checks the bound before reading p[k], so a sequence cut off by the end of the text returns 0
    // instead of reading past `end`.
    auto cont = [&](std::size_t k) { return p + k < end && (p[k] & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out because they could only start overlong encodings of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        // A second byte below 0xA0 after 0xE0 would encode a value below U+0800, which is an
        // overlong form.
        if (b0 == 0xE0 && p[1] < 0xA0) return 0;
        // A second byte of 0xA0 or above after 0xED would encode U+D800..U+DFFF, the surrogate
        // range.
        if (b0 == 0xED && p[1] >= 0xA0) return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        // A second byte below 0x90 after 0xF0 is overlong, because it would encode a value below
        // U+10000.
        if (b0 == 0xF0 && p[1] < 0x90) return 0;
        // A second byte of 0x90 or above after 0xF4 would encode a value above U+10FFFF.
        if (b0 == 0xF4 && p[1] >= 0x90) return 0;
        return 4;
    }
    // Stray continuation bytes (0x80..0xBF), 0xC0, 0xC1 and 0xF5..0xFF cannot start a sequence.
    return 0;
}

// Sums `digits` onto `start` with overflow checks; true on overflow.
bool checked_digits(std::string_view digits, std::uint64_t start, std::uint64_t& out) {
    // The overflow flag is sticky through |=, and the loop keeps going after an overflow. Once the
    // result is true, `out` holds a wrapped value that callers must ignore.
    bool overflow = false;
    out = start;
    for (char c : digits) {
        overflow |= __builtin_mul_overflow(out, 10u, &out);
        overflow |= __builtin_add_overflow(out, static_cast<unsigned>(c - '0'), &out);
    }
    return overflow;
}

}  // namespace

// Builds the found-value text for type errors, such as integer `5`. Floating values are printed
// through util::json_number.
std::string describe_number(const Number& n) {
    switch (n.type) {
    case Number::unsigned_int: return "integer `" + std::to_string(n.u) + "`";
    case Number::signed_int: return "integer `" + std::to_string(n.i) + "`";
    case Number::floating: break;
    }
    return "floating point `" + util::json_number(n.f) + "`";
}

// Advances only over space, newline, tab and carriage return. It stops at the first other byte or
// at the end of the text.
void Reader::skip_ws_run() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++pos_;
    }
}

// Only the first failure is kept, so later failures cannot overwrite the original message or
// position. It always returns false so that callers can write `return fail(...)`.
bool Reader::fail_at(std::string message, std::size_t pos) {
    if (!failed_) {
        failed_ = true;
        message_ = std::move(message);
        error_pos_ = pos;
    }
    return false;
}

bool Reader::fail(std::string message) { return fail_at(std::move(message), pos_); }

std::string Reader::error() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t end = error_pos_ < text_.size() ? error_pos_ : text_.size();
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return message_ + " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

// On a non-brace, the value actually present is described in the type error. c.first tells
// next_key that no comma comes before the first key.
bool Reader::begin_object(Cursor& c) {
    if (failed_) return false;
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != '{') return fail_invalid_type("a map");
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;
    c.first = true;
    return true;
}

// Returns 1 with `key` set and pos_ just past the colon, and the caller must then read or skip the
// value before calling again. Returns 0 after consuming `}`, which also lowers depth_. Returns -1
// on failure. `key` may point into key_scratch_, so it stays valid only until the next string
// parse that uses that buffer, including skipping a string value.
int Reader::next_key(Cursor& c, std::string_view& key) {
    if (failed_) return -1;
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing an object"), -1;
    char ch = text_[pos_];
    if (ch == '}') {
        ++pos_;
        --depth_;
        return 0;
    }
    if (!c.first) {
        if (ch != ',') return fail("expected `,` or `}`"), -1;
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return fail("EOF while parsing a value"), -1;
        // A comma directly followed by `}` is rejected rather than treated as the end of the
        // object.
        if (text_[pos_] == '}') return fail("trailing comma"), -1;
        ch = text_[pos_];
    }
    if (ch != '"') return fail("key must be a string"), -1;
    // parse_string expects pos_ to be at the opening quote, which the check above guarantees.
    if (!parse_string(key, key_scratch_)) return -1;
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing an object"), -1;
    if (text_[pos_] != ':') return fail("expected `:`"), -1;
    ++pos_;
    c.first = false;
    return 1;
}

// Mirrors begin_object for `[`, with the same depth accounting and the same type error on
// mismatch.
bool Reader::begin_array(Cursor& c) {
    if (failed_) return false;
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != '[') return fail_invalid_type("a sequence");
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;
    c.first = true;
    return true;
}

// Returns 1 with pos_ before the next element, which the caller must then consume. Returns 0 after
// consuming `]` and lowering depth_. Returns -1 on failure.
int Reader::next_element(Cursor& c) {
    if (failed_) return -1;
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing a list"), -1;
    if (text_[pos_] == ']') {
        ++pos_;
        --depth_;
        return 0;
    }
    if (!c.first) {
        if (text_[pos_] != ',') return fail("expected `,` or `]`"), -1;
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return fail("EOF while parsing a value"), -1;
        if (text_[pos_] == ']') return fail("trailing comma"), -1;
    }
    c.first = false;
    return 1;
}

// Matches byte by byte and fails at the first mismatch. The byte after the word is not checked, so
// anything that follows is left for the next call to handle.
bool Reader::parse_literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        if (text_[pos_] != word[k]) return fail("expected ident");
        ++pos_;
    }
    return true;
}

bool Reader::read_null() {
    if (failed_) return false;
    skip_ws();
    return parse_literal("null");
}

// The first byte chooses the literal. Anything other than 't' is matched against "false", so bad
// input is reported as a mismatch. `out` is set before matching, so it may already be changed when
// the call fails.
bool Reader::read_bool(bool& out) {
    if (failed_) return false;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == 't') {
        out = true;
        return parse_literal("true");
    }
    out = false;
    return parse_literal("false");
}

bool Reader::read_number(Number& out) {
    if (failed_) return false;
    skip_ws();
    const std::size_t start = pos_;
    const std::size_t n = text_.size();
    bool negative = false;
    if (pos_ < n && text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= n) return fail("EOF while parsing a value");
    // A sign must be followed by a digit, so inputs such as "-", "+1" or ".5" are rejected here.
    if (!is_digit(text_[pos_])) return fail("invalid number");
    // Up to 19 digits cannot overflow 64 bits, so the digits are summed
    // unchecked and only longer runs are summed again with checks.
    const std::size_t digits = pos_;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    // A leading zero must stand alone, so "01" is invalid. For "0" or "0.x", magnitude stays 0.
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < n && is_digit(text_[pos_])) return fail("invalid number");
    } else {
        while (pos_ < n && is_digit(text_[pos_])) {
            magnitude = magnitude * 10 + static_cast<unsigned>(text_[pos_] - '0');
            ++pos_;
        }
        // For example, "18446744073709551616" (2^64, 20 digits) wraps in the unchecked loop. The
        // checked re-sum then reports overflow.
        if (pos_ - digits > 19) overflow = checked_digits(text_.substr(digits, pos_ - digits), 0, magnitude);
    }
    bool is_float = false;
    // decimal extends magnitude with the fraction digits, so it holds all significant digits as
    // one integer. For example, "12.345" gives decimal 12345 and scale 3.
    std::uint64_t decimal = magnitude;
    bool decimal_overflow = overflow;
    // Index of the first fraction digit, which is meaningful only if a '.' follows.
    const std::size_t fraction = pos_ + 1;
    if (pos_ < n && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ >= n || !is_digit(text_[pos_])) return fail(pos_ >= n ? "EOF while parsing a value" : "invalid number");
        while (pos_ < n && is_digit(text_[pos_])) {
            decimal = decimal * 10 + static_cast<unsigned>(text_[pos_] - '0');
            ++pos_;
        }
        // Leading zeros of the integral part add no digit.
        const std::size_t integral = text_[digits] == '0' ? 0 : fraction - 1 - digits;
        // The checked re-sum continues from magnitude over the fraction digits. It runs only when
        // the total digit count could exceed what 64 bits always hold.
        if (integral + (pos_ - fraction) > 19) {
            decimal_overflow = overflow || checked_digits(text_.substr(fraction, pos_ - fraction), magnitude, decimal);
        }
        out.plain_decimal = !decimal_overflow;
        out.scale = static_cast<int>(pos_ - fraction);
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        // With an exponent, the value is no longer decimal / 10^scale, so the fast division path
        // is turned off.
        out.plain_decimal = false;
        is_float = true;
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= n || !is_digit(text_[pos_])) return fail(pos_ >= n ? "EOF while parsing a value" : "invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    // The text spans from the sign through the last exponent digit.
    out.text = text_.substr(start, pos_ - start);
    if (!is_float) {
        if (!overflow) {
            if (!negative) {
                out.type = Number::unsigned_int;
                out.u = magnitude;
                return true;
            }
            // The negative range reaches one further than the positive one. For example,
            // "-9223372036854775808" has magnitude 2^63 and becomes INT64_MIN.
            if (magnitude <= (std::uint64_t{1} << 63)) {
                out.type = Number::signed_int;
                // 2^63 is special-cased because converting it to int64 before negating would not
                // fit.
                out.i = magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
                return true;
            }
        }
        // Integers beyond the 64-bit ranges are taken as floating point.
    }
    // Reached by numbers with a fraction or exponent, and by integers outside both 64-bit ranges.
    out.type = Number::floating;
    out.negative = negative;
    out.decimal = decimal;
    // Both the digits (below 2^53) and the power of ten (up to 10^22) are exact
    // doubles, so one correctly rounded division is the value the text names.
    if (out.plain_decimal && decimal <= (std::uint64_t{1} << 53) && out.scale <= 22) {
        // For example, "12.345" gives 12345 / kPow10[3] = 12345 / 1000, a single rounding.
        const double value = static_cast<double>(decimal) / kPow10[out.scale];
        out.f = negative ? -value : value;
        return true;
    }
    // Longer digit runs, exponents and values over 2^53 go through full text parsing.
    auto res = std::from_chars(out.text.data(), out.text.data() + out.text.size(), out.f);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars reports underflow and overflow alike; only overflow is an error.
        std::string copy(out.text);
        // strtod needs a null-terminated string, hence the copy. It returns infinity on overflow
        // and a small or zero value on underflow, so only infinity is treated as an error.
        out.f = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(out.f)) return fail_at("number out of range", pos_);
    } else if (res.ec != std::errc()) {
        // Any other from_chars error is reported as an invalid number.
        return fail("invalid number");
    }
    return true;
}

// Expects pos_ at the opening quote and, on success, leaves it just past the closing quote. Each
// run of literal bytes is scanned without copying. If no escape occurs, `out` views text_
// directly. On the first escape, `scratch` is cleared, and from then on each run and each decoded
// escape is appended to it, so `out` views `scratch` and lives only as long as that buffer stays
// unchanged.
bool Reader::parse_string(std::string_view& out, std::string& scratch) {
    // Called at the opening quote.
    ++pos_;
    const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
    const auto* end = base + text_.size();
    std::size_t run_start = pos_;
    bool copied = false;
    while (true) {
        {
            // A local cursor: the compiler cannot keep members in registers
            // across the stores of this loop.
            std::size_t p = pos_;
            const std::size_t size = text_.size();
            while (p < size && kPlainStringByte[base[p]]) ++p;
            pos_ = p;
        }
        // The fast scan stopped at the end of the text without finding a closing quote.
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        unsigned char c = base[pos_];
        if (c == '"') {
            if (copied) {
                scratch.append(text_.data() + run_start, pos_ - run_start);
                out = scratch;
            } else {
                out = text_.substr(run_start, pos_ - run_start);
            }
            ++pos_;
            return true;
        }
        // Raw bytes below 0x20 must be escaped in JSON strings.
        if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            std::size_t len = utf8_sequence(base + pos_, end);
            // A valid UTF-8 sequence stays part of the current run, so it is copied unchanged with
            // the run.
            if (len == 0) return fail("invalid unicode code point");
            pos_ += len;
            continue;
        }
        if (c != '\\') {
            ++pos_;
            continue;
        }
        // Only the first escape clears scratch, so a buffer passed in by the caller keeps no stale
        // content.
        if (!copied) {
            scratch.clear();
            copied = true;
        }
        // The literal bytes before the backslash are appended before the escape is decoded.
        scratch.append(text_.data() + run_start, pos_ - run_start);
        ++pos_;
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        char e = text_[pos_++];
        switch (e) {
        case '"': scratch.push_back('"'); break;
        case '\\': scratch.push_back('\\'); break;
        case '/': scratch.push_back('/'); break;
        case 'b': scratch.push_back('\b'); break;
        case 'f': scratch.push_back('\f'); break;
        case 'n': scratch.push_back('\n'); break;
        case 'r': scratch.push_back('\r'); break;
        case 't': scratch.push_back('\t'); break;
        case 'u': {
            // Reads exactly four hex digits through util::hex_value, which returns a negative
            // value for a non-hex digit. pos_ advances only when all four digits are valid.
            auto hex4 = [&](std::uint32_t& v) {
                if (pos_ + 4 > text_.size()) return fail("EOF while parsing a string");
                v = 0;
                for (int k = 0; k < 4; ++k) {
                    int h = util::hex_value(text_[pos_ + k]);
                    if (h < 0) return fail("invalid escape");
                    v = (v << 4) | static_cast<std::uint32_t>(h);
                }
                pos_ += 4;
                return true;
            };
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            // A low surrogate cannot appear first.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                    return fail("unexpected end of hex escape");
                }
                pos_ += 2;
                std::uint32_t low = 0;
                if (!hex4(low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(scratch, cp);
            break;
        }
        default: return fail("invalid escape");
        }
        // The next literal run starts after the escape just decoded.
        run_start = pos_;
    }
}

// `out` serves as the scratch buffer, so escaped strings are decoded straight into it. When the
// view points elsewhere (the no-escape case), the view is copied. On failure, `out` may hold
// partial content.
bool Reader::read_string(std::string& out) {
    if (failed_) return false;
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != '"') return fail_invalid_type("a string");
    std::string_view view;
    if (!parse_string(view, out)) return false;
    if (view.data() != out.data()) out.assign(view);
    return true;
}

// Recurses with its own depth count and stops at kMaxDepth. peek classifies the next value so the
// matching reader can consume it.
bool Reader::skip_value_at(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    switch (peek()) {
    case Kind::null: return read_null();
    case Kind::boolean: {
        bool b;
        return read_bool(b);
    }
    case Kind::number: {
        Number n;
        return read_number(n);
    }
    case Kind::string: {
        std::string_view v;
        // Decodes into key_scratch_, which invalidates any key view from next_key that points into
        // that buffer.
        return parse_string(v, key_scratch_);
    }
    case Kind::object: {
        Cursor c;
        if (!begin_object(c)) return false;
        std::string_view key;
        int s;
        while ((s = next_key(c, key)) == 1) {
            if (!skip_value_at(depth + 1)) return false;
        }
        // A result of 0 means the container closed normally. A result of -1 means a failure was
        // already recorded.
        return s == 0;
    }
    case Kind::array: {
        Cursor c;
        if (!begin_array(c)) return false;
        int s;
        while ((s = next_element(c)) == 1) {
            if (!skip_value_at(depth + 1)) return false;
        }
        return s == 0;
    }
    case Kind::end: return fail("EOF while parsing a value");
    case Kind::invalid: break;
    }
    return fail("expected value");
}

// Starts counting from depth_, so containers that are already open count toward the limit.
bool Reader::skip_value() {
    if (failed_) return false;
    return skip_value_at(depth_);
}

// After the top-level value, only whitespace may remain.
bool Reader::expect_end() {
    if (failed_) return false;
    skip_ws();
    // Point at the first stray character, 1-based like every column.
    if (pos_ < text_.size()) return fail_at("trailing characters", pos_ + 1);
    return true;
}

// Consumes scalars in order to describe them, but names containers without consuming them. Returns
// an empty string when reading the value fails.
std::string Reader::describe_next() {
    switch (peek()) {
    case Kind::null: return read_null() ? "null" : "";
    case Kind::boolean: {
        bool b = false;
        if (!read_bool(b)) return "";
        return b ? "boolean `true`" : "boolean `false`";
    }
    case Kind::number: {
        Number n;
        if (!read_number(n)) return "";
        return describe_number(n);
    }
    case Kind::string: {
        std::string_view v;
        if (!parse_string(v, key_scratch_)) return "";
        std::string d = "string ";
        util::append_debug_string(d, v);
        return d;
    }
    case Kind::object: return "map";
    case Kind::array: return "sequence";
    case Kind::end: fail("EOF while parsing a value"); return "";
    case Kind::invalid: break;
    }
    fail("expected value");
    return "";
}

// If describing the found value fails, that failure's message is kept instead of the type error.
bool Reader::fail_invalid_type(std::string_view expected) {
    if (failed_) return false;
    std::string found = describe_next();
    if (failed_) return false;
    return fail_invalid_type(found, expected);
}

// Messages take the form "invalid type: <found>, expected <expected>". The value and length
// variants below follow the same form, and every one of them goes through fail, so only the first
// error is kept.
bool Reader::fail_invalid_type(std::string_view unexpected, std::string_view expected) {
    return fail("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
}

bool Reader::fail_invalid_value(std::string_view unexpected, std::string_view expected) {
    return fail("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}

bool Reader::fail_invalid_length(std::size_t count, std::string_view expected) {
    return fail("invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

bool Reader::fail_missing_field(std::string_view name) { return fail("missing field `" + std::string(name) + "`"); }

bool Reader::fail_duplicate_field(std::string_view name) {
    return fail("duplicate field `" + std::string(name) + "`");
}

}  // namespace quorvex::json
