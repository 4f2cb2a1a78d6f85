#pragma once

#include <array>
#include <cmath>
#include <cstdint>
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
void dump_tree(std::string& out, const nlohmann::json& value, int indent);

namespace detail {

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

template <class T>
concept integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T, class F>
constexpr bool any_field(F&& f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (f(std::integral_constant<std::size_t, I>{}, std::get<I>(Describe<T>::fields)) || ...);
    }(std::make_index_sequence<field_count<T>>{});
}

template <class T, class F>
constexpr void each_field(F&& f) {
    any_field<T>([&](auto index, const auto& field) {
        f(index, field);
        return false;
    });
}

}  // namespace detail

// ---- expectation texts -------------------------------------------------------

template <class T>
std::string record_text() {
    if constexpr (Describe<T>::shape == Shape::tuple) return "tuple struct " + std::string(Describe<T>::name);
    else return "struct " + std::string(Describe<T>::name);
}

template <class T>
std::string record_text_with_count() {
    return record_text<T>() + " with " + std::to_string(field_count<T>) + " elements";
}

template <class T>
constexpr std::string_view integer_name() {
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
    if (r.peek() != Kind::number) return r.fail_invalid_type(integer_name<I>());
    Number n;
    if (!r.read_number(n)) return false;
    switch (n.type) {
    case Number::floating: return r.fail_invalid_type(describe_number(n), integer_name<I>());
    case Number::unsigned_int:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
            return r.fail_invalid_value(describe_number(n), integer_name<I>());
        }
        out = static_cast<I>(n.u);
        return true;
    case Number::signed_int:
        if (!std::is_signed_v<I> || n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
            return r.fail_invalid_value(describe_number(n), integer_name<I>());
        }
        out = static_cast<I>(n.i);
        return true;
    }
    return false;
}

template <std::floating_point F>
bool read_float(Reader& r, F& out, unsigned rules) {
    Kind k = r.peek();
    if (k == Kind::null && (rules & null_is_nan)) {
        out = std::numeric_limits<F>::quiet_NaN();
        return r.read_null();
    }
    if (k != Kind::number) return r.fail_invalid_type(std::is_same_v<F, float> ? "f32" : "f64");
    Number n;
    if (!r.read_number(n)) return false;
    if (n.type == Number::unsigned_int) {
        out = static_cast<F>(n.u);
    } else if (n.type == Number::signed_int) {
        out = static_cast<F>(n.i);
    } else if constexpr (std::is_same_v<F, float>) {
        // Round the decimal text straight to 32 bits: going through a double
        // could round twice. Digits below 2^24 over a power of ten up to 10^10
        // are exact floats, so their quotient is rounded once.
        static constexpr float kPow10f[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
        if (n.plain_decimal && n.decimal <= (std::uint64_t{1} << 24) && n.scale <= 10) {
            const float value = static_cast<float>(n.decimal) / kPow10f[n.scale];
            out = n.negative ? -value : value;
            return true;
        }
        auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), out);
        if (res.ec != std::errc()) out = static_cast<float>(n.f);
    } else {
        out = n.f;
    }
    // A number too large for the type reads as infinity, which is written as
    // null; where null does not read back as NaN the stored text would no
    // longer read, so such a field refuses the number instead.
    if (!(rules & null_is_nan) && !std::isfinite(out)) {
        return r.fail_invalid_value(describe_number(n), std::is_same_v<F, float> ? "f32" : "f64");
    }
    return true;
}

template <Described T>
bool read_record_object(Reader& r, T& out) {
    static_assert(field_count<T> <= 64);
    Cursor c;
    if (!r.begin_object(c)) return false;
    std::uint64_t seen = 0;
    std::string_view key;
    int state;
    while ((state = r.next_key(c, key)) == 1) {
        bool ok = true;
        bool matched = detail::any_field<T>([&](auto index, const auto& field) {
            if (key != field.name) return false;
            constexpr std::uint64_t bit = std::uint64_t{1} << decltype(index)::value;
            if (seen & bit) {
                ok = r.fail_duplicate_field(field.name);
            } else {
                seen |= bit;
                ok = read_value(r, out.*(field.member), field.rules);
            }
            return true;
        });
        if (!matched) {
            if constexpr (KeepsExtra<T>) {
                std::string name(key);  // the key's view dies with the next read
                ok = read_tree(r, (out.*(Describe<T>::extra))[name]);
            } else {
                ok = r.skip_value();
            }
        }
        if (!ok) return false;
    }
    if (state < 0) return false;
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
    bool stopped = detail::any_field<T>([&](auto, const auto& field) {
        int state = r.next_element(c);
        if (state == 0) r.fail_invalid_length(count, record_text_with_count<T>());
        if (state != 1 || !read_value(r, out.*(field.member), field.rules)) return true;
        ++count;
        return false;
    });
    if (stopped) return false;
    int state = r.next_element(c);
    if (state == 1) return r.fail("trailing characters");
    return state == 0;
}

template <NamedEnum E>
bool read_enum(Reader& r, E& out) {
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
        if (r.peek() == Kind::null) {
            out.reset();
            return r.read_null();
        }
        return read_value(r, out.emplace(), rules);
    } else if constexpr (detail::is_vector<T>::value) {
        out.clear();
        Kind k = r.peek();
        if (k == Kind::null && (rules & null_is_empty)) return r.read_null();
        if (k != Kind::array) return r.fail_invalid_type("a sequence");
        Cursor c;
        if (!r.begin_array(c)) return false;
        int state;
        while ((state = r.next_element(c)) == 1) {
            if (!read_value(r, out.emplace_back(), rules & null_is_nan)) return false;
        }
        return state == 0;
    } else if constexpr (detail::is_pair<T>::value) {
        if (r.peek() != Kind::array) return r.fail_invalid_type("a tuple of size 2");
        Cursor c;
        if (!r.begin_array(c)) return false;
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
        if (k == Kind::object && Describe<T>::shape != Shape::tuple) return read_record_object(r, out);
        if (k == Kind::array && Describe<T>::shape != Shape::object_only) return read_record_array(r, out);
        return r.fail_invalid_type(record_text<T>());
    }
}

// One whole JSON text holding one value of T, nothing but whitespace around it.
template <class T>
util::Result<T> from_json(std::string_view text) {
    Reader r(text);
    T value{};
    if (!read_value(r, value) || !r.expect_end()) return util::Error{r.error()};
    return value;
}

// ---- writing -------------------------------------------------------------------

template <class T>
void append_json(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out.append(value ? "true" : "false");
    } else if constexpr (detail::integer<T>) {
        append_integer(out, value);
    } else if constexpr (std::is_floating_point_v<T>) {
        util::append_json_number(out, value);
    } else if constexpr (NamedEnum<T>) {
        append_string(out, enum_name(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_string(out, value);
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
    std::string out;
    append_debug(out, value);
    return out;
}

}  // namespace quorvex::json
