#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A pull reader over one JSON text: records are read field by field, straight
// into their structs, with the error kinds, texts, line and column that the
// system's messages need. The first error sticks; every later call fails.
namespace quorvex::json {

enum class Kind { null, boolean, number, string, object, array, end, invalid };

struct Number {
    enum Type { unsigned_int, signed_int, floating } type = unsigned_int;
    std::uint64_t u = 0;  // for unsigned_int
    std::int64_t i = 0;   // for signed_int
    double f = 0;         // for floating
    std::string_view text;
    // A floating number written without exponent in at most 19 digits is
    // exactly ±decimal * 10^-scale; readers of narrower floats round it from
    // here without parsing the text again.
    bool plain_decimal = false;
    bool negative = false;
    std::uint64_t decimal = 0;
    int scale = 0;
};

// Iteration state of one open object or array.
struct Cursor {
    bool first = true;
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Kind of the next value (whitespace skipped); `end` at the end of input.
    Kind peek() {
        skip_ws();
        if (pos_ >= text_.size()) return Kind::end;
        return kind_of(static_cast<unsigned char>(text_[pos_]));
    }

    bool begin_object(Cursor& c);
    // 1: a key was read (valid until the next read) and its ':' consumed;
    // 0: the object ended; -1: error.
    int next_key(Cursor& c, std::string_view& key);
    bool begin_array(Cursor& c);
    // 1: an element follows; 0: the array ended; -1: error.
    int next_element(Cursor& c);

    bool read_null();
    bool read_bool(bool& out);
    bool read_number(Number& out);
    bool read_string(std::string& out);
    bool skip_value();
    // Only whitespace may follow the value.
    bool expect_end();

    // Errors of the value kinds. `expected` is the expectation text
    // ("struct PositionData", "u8", "a sequence").
    bool fail_invalid_type(std::string_view expected);  // describes and consumes the next value
    bool fail_invalid_type(std::string_view unexpected, std::string_view expected);
    bool fail_invalid_value(std::string_view unexpected, std::string_view expected);
    bool fail_invalid_length(std::size_t count, std::string_view expected);
    bool fail_missing_field(std::string_view name);
    bool fail_duplicate_field(std::string_view name);
    bool fail(std::string message);  // keeps the first error; always returns false

    bool failed() const noexcept { return failed_; }
    // The error with the line and column at which the reader stopped.
    std::string error() const;
    const std::string& error_message() const noexcept { return message_; }

    std::size_t position() const noexcept { return pos_; }
    void seek(std::size_t pos) noexcept { pos_ = pos; }
    std::string_view text() const noexcept { return text_; }

private:
    void skip_ws() {
        // Compact JSON, the common case, has no whitespace at all.
        if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
        skip_ws_run();
    }
    void skip_ws_run();
    static Kind kind_of(unsigned char c) {
        if (c >= '0' && c <= '9') return Kind::number;
        switch (c) {
        case 'n': return Kind::null;
        case 't':
        case 'f': return Kind::boolean;
        case '"': return Kind::string;
        case '{': return Kind::object;
        case '[': return Kind::array;
        case '-': return Kind::number;
        default: return Kind::invalid;
        }
    }
    bool fail_at(std::string message, std::size_t pos);
    bool parse_string(std::string_view& out, std::string& scratch);
    bool parse_literal(std::string_view word);
    bool skip_value_at(int depth);
    std::string describe_next();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t error_pos_ = 0;
    int depth_ = 0;
    bool failed_ = false;
    std::string message_;
    std::string key_scratch_;
};

// Describes an unexpected integer or float the way the error texts name them.
std::string describe_number(const Number& n);

}  // namespace quorvex::json
