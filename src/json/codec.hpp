/*
 * Generic JSON reading, JSON writing and one-line text printing, all driven by compile-time record
 * descriptions: each Describe<T> gives a name, a shape, its fields and, for KeepsExtra records, a
 * member that holds unknown keys. read_value chooses a branch by type. Scalars are checked for
 * their kind and range, vectors and pairs come from arrays, and described records come from an
 * object (keys matched by name, duplicate keys and missing required fields refused) or from an
 * array in field order, as the shape allows. Writing takes one of two paths. Flat types, with no
 * kept keys at any depth, get an upper bound on their length, so the string grows once and is
 * filled through a raw pointer before being cut back. Every other type is appended piece by piece.
 * Failures are recorded on the Reader through its fail calls, and from_json turns the recorded
 * error into a Result.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "util/debug_text.hpp"
#include "util/float_format.hpp"
#include "util/result.hpp"

// The generic reader, writer and text printer that walk the record descriptions
// of json/record.hpp. Supported member types: bool, the fixed-width integers,
// float, double, std::string, std::vector, std::optional, std::pair and
// described records.
namespace quorvex::json {

// Defined in json/tree.cpp; used for the kept keys of KeepsExtra records.
bool read_tree(Reader& r, nlohmann::json& out);
// append_json passes an indent of -1 here for each kept value it writes.
void dump_tree(std::string& out, const nlohmann::json& value, int indent);

namespace detail {

// Type tests used by the branches of every reader, writer and printer below to pick out optional,
// vector and pair members.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

// bool and char are left out: bool has its own branch, and a char member matches no branch, so it
// has no JSON form and fails the static_assert.
template <class T>
concept integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// Calls f on each field in declared order, with its index as a compile-time constant, and stops at
// the first call that returns true; the result says whether any call did. The constant index lets
// callers use it in if constexpr and in bit shifts.
template <class T, class F>
constexpr bool any_field(F&& f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (f(std::integral_constant<std::size_t, I>{}, std::get<I>(Describe<T>::fields)) || ...);
    }(std::make_index_sequence<field_count<T>>{});
}

// Visits every field; f returns nothing, and the wrapper's false keeps the walk going to the end.
template <class T, class F>
constexpr void each_field(F&& f) {
    any_field<T>([&](auto index, const auto& field) {
        f(index, field);
        return false;
    });
}

}  // namespace detail

// ---- expectation texts -------------------------------------------------------

// Appended into one buffer rather than joined with operator+: GCC 12 takes the
// move out of operator+'s temporary for a copy past the short string buffer.
template <class T>
std::string record_text() {
    // For example, a tuple-shaped record named Point gives "tuple struct Point"; any other shape
    // gives "struct Point".
    constexpr std::string_view kind = Describe<T>::shape == Shape::tuple ? "tuple struct " : "struct ";
    std::string out;
    out.reserve(kind.size() + Describe<T>::name.size());
    out.append(kind).append(Describe<T>::name);
    return out;
}

template <class T>
std::string record_text_with_count() {
    // For example, a three-field object record named Point gives "struct Point with 3 elements",
    // the text that a too-short array reports.
    return record_text<T>() + " with " + std::to_string(field_count<T>) + " elements";
}

template <class T>
constexpr std::string_view integer_name() {
    // Short type names used in error texts; any integer type not matched above is named "i64".
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

// ---- reading -------------------------------------------------------------------

template <class T>
bool read_value(Reader& r, T& out, unsigned rules = plain);

template <detail::integer I>
bool read_integer(Reader& r, I& out) {
    // A value of any other kind is refused as of the wrong type before anything is read.
    if (r.peek() != Kind::number) return r.fail_invalid_type(integer_name<I>());
    Number n;
    if (!r.read_number(n)) return false;
    switch (n.type) {
    // A number that the reader classed as floating is refused, not truncated.
    case Number::floating: return r.fail_invalid_type(describe_number(n), integer_name<I>());
    case Number::unsigned_int:
        // Upper bound only, e.g. 300 for u8 is above 255 and refused as an invalid value; for a
        // signed target the maximum is positive, so the cast to 64 bits keeps it.
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
            return r.fail_invalid_value(describe_number(n), integer_name<I>());
        }
        out = static_cast<I>(n.u);
        return true;
    case Number::signed_int:
        // An unsigned target refuses every signed_int; a signed one checks only the minimum, e.g.
        // -129 for i8 is refused.
        if (!std::is_signed_v<I> || n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
            return r.fail_invalid_value(describe_number(n), integer_name<I>());
        }
        out = static_cast<I>(n.i);
        return true;
    }
    // Reached only with a number type other than the three handled.
    return false;
}

template <std::floating_point F>
bool read_float(Reader& r, F& out, unsigned rules) {
    Kind k = r.peek();
    // With null_is_nan, a null reads as NaN, which makes a non-finite number written out as null
    // read back.
    if (k == Kind::null && (rules & null_is_nan)) {
        out = std::numeric_limits<F>::quiet_NaN();
        return r.read_null();
    }
    if (k != Kind::number) return r.fail_invalid_type(std::is_same_v<F, float> ? "f32" : "f64");
    Number n;
    if (!r.read_number(n)) return false;
    // Numbers without a fraction are converted directly; a u64 beyond 2^24 rounds to the nearest
    // float.
    if (n.type == Number::unsigned_int) {
        out = static_cast<F>(n.u);
    } else if (n.type == Number::signed_int) {
        out = static_cast<F>(n.i);
    } else if constexpr (std::is_same_v<F, float>) {
        // Round the decimal text straight to 32 bits: going through a double
        // could round twice. Digits below 2^24 over a power of ten up to 10^10
        // are exact floats, so their quotient is rounded once.
        static constexpr float kPow10f[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
        // For example, "12.5" has decimal 125 and scale 1, so the value is 125.0f / 10.0f = 12.5f.
        if (n.plain_decimal && n.decimal <= (std::uint64_t{1} << 24) && n.scale <= 10) {
            const float value = static_cast<float>(n.decimal) / kPow10f[n.scale];
            out = n.negative ? -value : value;
            return true;
        }
        // Otherwise the text is parsed straight to float, and when that parse fails the reader's
        // double value is narrowed instead.
        auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), out);
        if (res.ec != std::errc()) out = static_cast<float>(n.f);
    } else {
        out = n.f;
    }
    // A number too large for the type reads as infinity, which is written as
    // null; where null does not read back as NaN the stored text would no
    // longer read, so such a field refuses the number instead.
    if (!(rules & null_is_nan) && !std::isfinite(out)) {
        // For example, 1e39 read as f32 becomes infinity and is refused here unless the field has
        // null_is_nan.
        return r.fail_invalid_value(describe_number(n), std::is_same_v<F, float> ? "f32" : "f64");
    }
    return true;
}

namespace detail {

template <Described T>
inline constexpr auto field_names = []<std::size_t... I>(std::index_sequence<I...>) {
    // The names in declared order, so that position i in this array is field index i.
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(Describe<T>::fields).name...};
}(std::make_index_sequence<field_count<T>>{});

// Keys are short: compared in a few word loads (overlapping at the tail)
// rather than through a call to memcmp.
inline bool same_key(std::string_view key, std::string_view name) {
    // Worked case for n = 11: the loop compares bytes 0 to 7, then the final load compares bytes 3
    // to 10, overlapping bytes 3 to 7. For n = 5, two 32-bit loads at 0 and 1 are used. Below 4,
    // the bytes are compared one by one.
    const std::size_t n = key.size();
    if (n != name.size()) return false;
    const char* a = key.data();
    const char* b = name.data();
    auto differ = [&]<class W>(W, std::size_t at) {
        W x, y;
        std::memcpy(&x, a + at, sizeof x);
        std::memcpy(&y, b + at, sizeof y);
        return x != y;
    };
    if (n >= 8) {
        // The loop stops short of the last word, and the compare after it always covers the tail;
        // for n = 8 the loop does nothing and a single load compares all eight bytes.
        for (std::size_t at = 0; at + 8 < n; at += 8) {
            if (differ(std::uint64_t{}, at)) return false;
        }
        return !differ(std::uint64_t{}, n - 8);
    }
    if (n >= 4) return !differ(std::uint32_t{}, 0) && !differ(std::uint32_t{}, n - 4);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Index of the field named `key`, or field_count<T>. Keys mostly come in the
// declared order (the system writes them so), so the field after the last one
// read is tried first.
template <Described T>
std::size_t find_field(std::string_view key, std::size_t expected) {
    constexpr auto& names = field_names<T>;
    // With keys in declared order each key matches on this first compare; a key out of order, or
    // an unknown key, falls through to the full scan, and an unknown key gives names.size().
    if (expected < names.size() && same_key(key, names[expected])) return expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (same_key(key, names[i])) return i;
    }
    return names.size();
}

}  // namespace detail

template <Described T>
bool read_record_object(Reader& r, T& out) {
    // seen is a 64-bit mask with one bit per field, hence the limit of 64 fields.
    static_assert(field_count<T> <= 64);
    Cursor c;
    if (!r.begin_object(c)) return false;
    std::uint64_t seen = 0;
    std::string_view key;
    std::size_t expected = 0;
    int state;
    // next_key gives 1 for each key and a negative value on failure; any other value ends the
    // object.
    while ((state = r.next_key(c, key)) == 1) {
        const std::size_t found = detail::find_field<T>(key, expected);
        bool ok = true;
        if (found < field_count<T>) {
            // The next guess is the field after the one found, even when this key turns out to be
            // a duplicate.
            expected = found + 1;
            // The walk turns the runtime index into a compile-time one, so the member's type is
            // known when it is read; returning true at the match stops the walk.
            detail::any_field<T>([&](auto index, const auto& field) {
                if (decltype(index)::value != found) return false;
                constexpr std::uint64_t bit = std::uint64_t{1} << decltype(index)::value;
                // A repeated key is refused rather than read over the first value.
                if (seen & bit) {
                    ok = r.fail_duplicate_field(field.name);
                } else {
                    seen |= bit;
                    ok = read_value(r, out.*(field.member), field.rules);
                }
                return true;
            });
        } else {
            // An unknown key is kept in the extra member when the record has one; otherwise its
            // value is skipped whole.
            if constexpr (KeepsExtra<T>) {
                std::string name(key);  // the key's view dies with the next read
                ok = read_tree(r, (out.*(Describe<T>::extra))[name]);
            } else {
                ok = r.skip_value();
            }
        }
        if (!ok) return false;
    }
    // A reader failure while stepping through keys ends the read, leaving `out` partly filled.
    if (state < 0) return false;
    // Optional and defaulted fields may be absent and keep whatever `out` held. Any other field
    // never seen fails, naming the first such field in declared order.
    bool missing = detail::any_field<T>([&](auto index, const auto& field) {
        using M = std::remove_cvref_t<decltype(out.*(field.member))>;
        if constexpr (detail::is_optional<M>::value) {
            return false;
        } else {
            if (field.rules & defaulted) return false;
            if (seen & (std::uint64_t{1} << decltype(index)::value)) return false;
            r.fail_missing_field(field.name);
            return true;
        }
    });
    return !missing;
}

template <Described T>
bool read_record_array(Reader& r, T& out) {
    Cursor c;
    if (!r.begin_array(c)) return false;
    std::size_t count = 0;
    // One element per field, in declared order. count is the number read so far, so [1,2] for a
    // three-field record reports a length of 2 against "struct ... with 3 elements".
    bool stopped = detail::any_field<T>([&](auto, const auto& field) {
        int state = r.next_element(c);
        if (state == 0) r.fail_invalid_length(count, record_text_with_count<T>());
        if (state != 1 || !read_value(r, out.*(field.member), field.rules)) return true;
        ++count;
        return false;
    });
    if (stopped) return false;
    int state = r.next_element(c);
    // An array longer than the field list is refused, e.g. four elements for a three-field record.
    if (state == 1) return r.fail("trailing characters");
    return state == 0;
}

template <NamedEnum E>
bool read_enum(Reader& r, E& out) {
    // The variant's name is matched against Variants<E>::names, and position i is taken as the
    // enumerator whose value is i.
    if (r.peek() != Kind::string) return r.fail_invalid_type("variant identifier");
    std::string name;
    if (!r.read_string(name)) return false;
    constexpr auto& names = Variants<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            out = static_cast<E>(i);
            return true;
        }
    }
    // For example, with names a and b the message reads "unknown variant `x`, expected one of `a`,
    // `b`".
    std::string message = "unknown variant `" + name + "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) message.append(", ");
        message.append("`").append(names[i]).append("`");
    }
    return r.fail(std::move(message));
}

template <NamedEnum E>
std::string_view enum_name(E value) {
    auto index = static_cast<std::size_t>(value);
    // A value outside the names gives an empty view.
    return index < Variants<E>::names.size() ? Variants<E>::names[index] : std::string_view{};
}

template <class T>
bool read_value(Reader& r, T& out, unsigned rules) {
    if constexpr (std::is_same_v<T, bool>) {
        if (r.peek() != Kind::boolean) return r.fail_invalid_type("a boolean");
        return r.read_bool(out);
    } else if constexpr (detail::integer<T>) {
        return read_integer(r, out);
    } else if constexpr (std::is_floating_point_v<T>) {
        return read_float(r, out, rules);
    } else if constexpr (NamedEnum<T>) {
        return read_enum(r, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (r.peek() != Kind::string) return r.fail_invalid_type("a string");
        return r.read_string(out);
    } else if constexpr (detail::is_optional<T>::value) {
        // Here null always means absent, even when null_is_nan is set; any other value is read
        // into a freshly made inner value.
        if (r.peek() == Kind::null) {
            out.reset();
            return r.read_null();
        }
        return read_value(r, out.emplace(), rules);
    } else if constexpr (detail::is_vector<T>::value) {
        // Earlier contents are cleared, so they never mix with what is read; with null_is_empty a
        // null reads as the empty list.
        out.clear();
        Kind k = r.peek();
        if (k == Kind::null && (rules & null_is_empty)) return r.read_null();
        if (k != Kind::array) return r.fail_invalid_type("a sequence");
        Cursor c;
        if (!r.begin_array(c)) return false;
        int state;
        using Item = typename T::value_type;
        if constexpr (std::is_trivially_copyable_v<Item> && std::is_default_constructible_v<Item>) {
            // Numbers and small records are gathered on the stack, so the list
            // is allocated once rather than grown element by element.
            constexpr std::size_t kChunk = 16;
            Item chunk[kChunk];
            std::size_t n = 0;
            while ((state = r.next_element(c)) == 1) {
                if (n == kChunk) {
                    // When the chunk is full, its 16 items are appended to the list and the chunk
                    // is reused.
                    out.insert(out.end(), chunk, chunk + n);
                    n = 0;
                }
                chunk[n] = Item{};  // members a record leaves out keep their initial values
                // Only null_is_nan reaches the elements, so null_is_empty never applies to a
                // nested list.
                if (!read_value(r, chunk[n], rules & null_is_nan)) return false;
                ++n;
            }
            out.insert(out.end(), chunk, chunk + n);
        } else {
            while ((state = r.next_element(c)) == 1) {
                if (!read_value(r, out.emplace_back(), rules & null_is_nan)) return false;
            }
        }
        // 0 means the array closed properly, and any other value is a failure.
        return state == 0;
    } else if constexpr (detail::is_pair<T>::value) {
        if (r.peek() != Kind::array) return r.fail_invalid_type("a tuple of size 2");
        Cursor c;
        if (!r.begin_array(c)) return false;
        // Exactly two elements are needed; a shorter array reports how many it had, and both
        // elements are read with plain rules.
        if (r.next_element(c) != 1) return r.fail_invalid_length(0, "a tuple of size 2");
        if (!read_value(r, out.first)) return false;
        if (r.next_element(c) != 1) return r.fail_invalid_length(1, "a tuple of size 2");
        if (!read_value(r, out.second)) return false;
        int state = r.next_element(c);
        if (state == 1) return r.fail("trailing characters");
        return state == 0;
    } else {
        static_assert(Described<T>, "no JSON form for this type");
        Kind k = r.peek();
        // The shape decides the forms allowed: tuple takes only arrays, object_only takes only
        // objects, and any other shape takes both.
        if (k == Kind::object && Describe<T>::shape != Shape::tuple) return read_record_object(r, out);
        if (k == Kind::array && Describe<T>::shape != Shape::object_only) return read_record_array(r, out);
        return r.fail_invalid_type(record_text<T>());
    }
}

// One whole JSON text holding one value of T, nothing but whitespace around it.
template <class T>
util::Result<T> from_json(std::string_view text) {
    Reader r(text);
    // expect_end refuses anything but whitespace after the value, e.g. "1 2" for an integer.
    T value{};
    if (!read_value(r, value) || !r.expect_end()) return util::Error{r.error()};
    return value;
}

// ---- writing -------------------------------------------------------------------

namespace detail {

// Values with no kept keys are written through a raw cursor into room made
// once: the value's size is bounded first, so no single write checks for room.
template <class T>
constexpr bool flat() {
    // Scalars and strings are flat; optionals, vectors and pairs are flat when their parts are; a
    // record is flat only when it keeps no extra keys and every member is flat.
    if constexpr (std::is_same_v<T, bool> || integer<T> || std::is_floating_point_v<T> || NamedEnum<T> ||
                  std::is_same_v<T, std::string>) {
        return true;
    } else if constexpr (is_optional<T>::value || is_vector<T>::value) {
        return flat<typename T::value_type>();
    } else if constexpr (is_pair<T>::value) {
        return flat<typename T::first_type>() && flat<typename T::second_type>();
    } else if constexpr (Described<T>) {
        if constexpr (KeepsExtra<T>) {
            return false;
        } else {
            return [&]<std::size_t... I>(std::index_sequence<I...>) {
                return (flat<std::remove_cvref_t<decltype(std::declval<const T&>().*
                                                          (std::get<I>(Describe<T>::fields).member))>>() &&
                        ...);
            }(std::make_index_sequence<field_count<T>>{});
        }
    } else {
        return false;
    }
}

// The most characters a value of T can take, where that does not depend on the value; 0 otherwise.
template <class T>
constexpr std::size_t fixed_bound() {
    if constexpr (std::is_same_v<T, bool>) {
        // "false" is the longer of the two texts.
        return 5;
    } else if constexpr (integer<T>) {
        return kMaxJsonInteger;
    } else if constexpr (std::is_floating_point_v<T>) {
        return util::kMaxJsonNumber;
    } else if constexpr (is_optional<T>::value) {
        constexpr std::size_t inner = fixed_bound<typename T::value_type>();
        // At least 4, for "null"; e.g. optional<bool> is bounded by 5.
        return inner == 0 ? 0 : std::max<std::size_t>(inner, 4);
    } else if constexpr (is_pair<T>::value) {
        constexpr std::size_t a = fixed_bound<typename T::first_type>();
        constexpr std::size_t b = fixed_bound<typename T::second_type>();
        // Two brackets and one comma add 3; a part with no fixed bound leaves the pair with none.
        return a == 0 || b == 0 ? 0 : a + b + 3;
    } else if constexpr (Described<T> && !KeepsExtra<T>) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> std::size_t {
            constexpr std::size_t bounds[] = {fixed_bound<std::remove_cvref_t<decltype(
                std::declval<const T&>().*(std::get<I>(Describe<T>::fields).member))>>()...};
            // The 2 is for the braces. For a record {x: bool} the bound is 2 + 5 + (1 + 4) = 12,
            // against 11 characters for {"x":false}; the spare one is the separator that the first
            // field never writes.
            std::size_t total = 2;
            for (std::size_t i = 0; i < sizeof...(I); ++i) {
                if (bounds[i] == 0) return 0;
                total += bounds[i];
            }
            // Separator, quotes and colon around each name.
            return total + (std::size_t{0} + ... + (std::get<I>(Describe<T>::fields).name.size() + 4));
        }(std::make_index_sequence<field_count<T>>{});
    } else {
        return 0;
    }
}

}  // namespace detail

template <class T>
concept Flat = detail::flat<T>();

// The most characters the compact JSON of `value` takes.
template <Flat T>
std::size_t json_bound(const T& value) {
    // The fixed bound is used when there is one; otherwise the value itself is walked.
    if constexpr (constexpr std::size_t fixed = detail::fixed_bound<T>(); fixed != 0) {
        return fixed;
    } else if constexpr (NamedEnum<T>) {
        return string_bound(enum_name(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return string_bound(value);
    } else if constexpr (detail::is_optional<T>::value) {
        return value ? std::max<std::size_t>(json_bound(*value), 4) : 4;
    } else if constexpr (detail::is_vector<T>::value) {
        using Item = typename T::value_type;
        if constexpr (constexpr std::size_t item = detail::fixed_bound<Item>(); item != 0) {
            // For example, three bools give 2 + 3 × 6 = 20 against 19 characters for
            // [false,false,false]; the +1 per item pays for the comma written after each item, the
            // last included.
            return 2 + value.size() * (item + 1);
        } else {
            std::size_t total = 2;
            for (const auto& v : value) total += json_bound(v) + 1;
            return total;
        }
    } else if constexpr (detail::is_pair<T>::value) {
        return json_bound(value.first) + json_bound(value.second) + 3;
    } else {
        // Per field: the name, its quotes, the colon and a separator, plus the field's own bound.
        std::size_t total = 2;
        detail::each_field<T>([&](auto, const auto& field) {
            total += field.name.size() + 4 + json_bound(value.*(field.member));
        });
        return total;
    }
}

// Writes the compact JSON of `value` at `p`, which has room for json_bound(value)
// characters; returns the end.
template <Flat T>
char* write_json(char* p, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        if (value) {
            std::memcpy(p, "true", 4);
            return p + 4;
        }
        std::memcpy(p, "false", 5);
        return p + 5;
    } else if constexpr (detail::integer<T>) {
        return write_integer(p, value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return util::write_json_number(p, value);
    } else if constexpr (NamedEnum<T>) {
        return write_string(p, enum_name(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return write_string(p, value);
    } else if constexpr (detail::is_optional<T>::value) {
        if (value) return write_json(p, *value);
        std::memcpy(p, "null", 4);
        return p + 4;
    } else if constexpr (detail::is_vector<T>::value) {
        *p++ = '[';
        for (const auto& item : value) {
            p = write_json(p, item);
            *p++ = ',';
        }
        // The last comma, if any, becomes the closing bracket.
        if (!value.empty()) --p;
        *p++ = ']';
        return p;
    } else if constexpr (detail::is_pair<T>::value) {
        *p++ = '[';
        p = write_json(p, value.first);
        *p++ = ',';
        p = write_json(p, value.second);
        *p++ = ']';
        return p;
    } else {
        constexpr bool tuple = Describe<T>::shape == Shape::tuple;
        *p++ = tuple ? '[' : '{';
        detail::each_field<T>([&](auto index, const auto& field) {
            // Every field but the first is preceded by a comma, chosen at compile time.
            if constexpr (decltype(index)::value != 0) *p++ = ',';
            if constexpr (!tuple) {
                // Names are plain identifiers, with nothing to escape.
                *p++ = '"';
                std::memcpy(p, field.name.data(), field.name.size());
                p += field.name.size();
                *p++ = '"';
                *p++ = ':';
            }
            p = write_json(p, value.*(field.member));
        });
        *p++ = tuple ? ']' : '}';
        return p;
    }
}

// Room for `count` more characters at the end of `out`, to be written through
// the returned cursor and then cut back with `finish_room`.
inline char* make_room(std::string& out, std::size_t count) {
    const std::size_t old = out.size();
    // The room is filled before it is written, and finish_room then cuts the string at the
    // returned end; that end must lie inside the room, so write_json must never go past
    // json_bound.
    out.resize(old + count);
    return out.data() + old;
}
inline void finish_room(std::string& out, const char* end) {
    out.resize(static_cast<std::size_t>(end - out.data()));
}

template <class T>
void append_json(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        append_string(out, value);  // no room for the worst case of a long text
    } else if constexpr (Flat<T>) {
        // A flat value grows the string once and writes without checking for room.
        finish_room(out, write_json(make_room(out, json_bound(value)), value));
    } else if constexpr (detail::is_optional<T>::value) {
        if (value) append_json(out, *value);
        else out.append("null");
    } else if constexpr (detail::is_vector<T>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) out.push_back(',');
            first = false;
            append_json(out, item);
        }
        out.push_back(']');
    } else if constexpr (detail::is_pair<T>::value) {
        out.push_back('[');
        append_json(out, value.first);
        out.push_back(',');
        append_json(out, value.second);
        out.push_back(']');
    } else {
        static_assert(Described<T>, "no JSON form for this type");
        constexpr bool tuple = Describe<T>::shape == Shape::tuple;
        // Each kept key is written as ",key:value". Kept keys go just before the field that
        // extra_before<T>() names, or after every field when that name is empty.
        [[maybe_unused]] auto append_kept = [&] {
            if constexpr (KeepsExtra<T>) {
                const auto& kept = value.*(Describe<T>::extra);  // dependent: nlohmann may be incomplete here
                for (auto it = kept.begin(); it != kept.end(); ++it) {
                    out.push_back(',');
                    append_string(out, it.key());
                    out.push_back(':');
                    dump_tree(out, it.value(), -1);
                }
            }
        };
        out.push_back(tuple ? '[' : '{');
        detail::each_field<T>([&](auto index, const auto& field) {
            if constexpr (KeepsExtra<T>) {
                if (decltype(index)::value != 0 && field.name == extra_before<T>()) append_kept();
            }
            constexpr bool first_field = decltype(index)::value == 0;
            if constexpr (tuple) {
                if (!first_field) out.push_back(',');
            } else {
                // The separator, the quoted name and the colon, made once per field: names are
                // plain identifiers, with nothing to escape.
                static const std::string key = std::string(first_field ? "" : ",") + '"' +
                                               std::string(field.name) + "\":";
                out.append(key);
            }
            // Non-flat members recurse through append_json, and a flat member inside them goes
            // back to the raw-cursor path.
            append_json(out, value.*(field.member));
        });
        if constexpr (KeepsExtra<T>) {
            if (extra_before<T>().empty()) append_kept();
        }
        out.push_back(tuple ? ']' : '}');
    }
}

template <class T>
std::string to_json(const T& value) {
    std::string out;
    append_json(out, value);
    return out;
}

// ---- one-line text form --------------------------------------------------------

template <class T>
void append_debug(std::string& out, const T& value) {
    // A one-line text, not JSON: optionals print as Some(...) or None, lists print as [a, b], and
    // pairs print as (a, b).
    if constexpr (std::is_same_v<T, bool>) {
        out.append(value ? "true" : "false");
    } else if constexpr (detail::integer<T>) {
        append_integer(out, value);
    } else if constexpr (std::is_floating_point_v<T>) {
        util::append_debug_number(out, value);
    } else if constexpr (NamedEnum<T>) {
        out.append(enum_name(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        util::append_debug_string(out, value);
    } else if constexpr (detail::is_optional<T>::value) {
        if (value) {
            out.append("Some(");
            append_debug(out, *value);
            out.push_back(')');
        } else {
            out.append("None");
        }
    } else if constexpr (detail::is_vector<T>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) out.append(", ");
            first = false;
            append_debug(out, item);
        }
        out.push_back(']');
    } else if constexpr (detail::is_pair<T>::value) {
        out.push_back('(');
        append_debug(out, value.first);
        out.append(", ");
        append_debug(out, value.second);
        out.push_back(')');
    } else {
        static_assert(Described<T>, "no text form for this type");
        // For example, an object-shaped Point prints "Point { x: 1, y: 2 }" and a tuple-shaped one
        // prints "Point(1, 2)"; kept keys are never printed.
        out.append(Describe<T>::name);
        if constexpr (Describe<T>::shape == Shape::tuple) {
            out.push_back('(');
            detail::each_field<T>([&](auto index, const auto& field) {
                if (decltype(index)::value != 0) out.append(", ");
                append_debug(out, value.*(field.member));
            });
            out.push_back(')');
        } else {
            out.append(" { ");
            detail::each_field<T>([&](auto index, const auto& field) {
                if (decltype(index)::value != 0) out.append(", ");
                out.append(field.name);
                out.append(": ");
                append_debug(out, value.*(field.member));
            });
            out.append(" }");
        }
    }
}

template <class T>
std::string debug_text(const T& value) {
    // Builds the text form in a fresh string through append_debug.
    std::string out;
    append_debug(out, value);
    return out;
}

}  // namespace quorvex::json
