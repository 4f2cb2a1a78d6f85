#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

// A record's fields are described once; the generic reader, writer, tree
// builder and text printer (json/codec.hpp) walk that description.
namespace quorvex::json {

// Per-field reading rules beyond the field's C++ type.
enum FieldRule : unsigned {
    plain = 0,
    null_is_nan = 1,    // a float (or each float of a list) reads JSON null as NaN
    null_is_empty = 2,  // a list reads JSON null as the empty list
    defaulted = 4,      // an absent key leaves the member's initial value
};

template <class Owner, class Member>
struct Field {
    std::string_view name;
    Member Owner::*member;
    unsigned rules = plain;
};
template <class Owner, class Member>
Field(std::string_view, Member Owner::*) -> Field<Owner, Member>;
template <class Owner, class Member>
Field(std::string_view, Member Owner::*, unsigned) -> Field<Owner, Member>;

enum class Shape {
    object_or_array,  // an object keyed by field names, or an array in declared order
    object_only,
    tuple,  // a tuple struct: an array of the members, printed as Name(a, b, c)
};

// Specialise for each record:
//   template <> struct Describe<PositionPath> {
//       static constexpr std::string_view name = "PositionPath";
//       static constexpr Shape shape = Shape::object_or_array;
//       static constexpr auto fields = std::tuple{Field{"latitude", &PositionPath::latitude}, ...};
//   };
template <class T>
struct Describe;

template <class T>
concept Described = requires { Describe<T>::fields; };

// A record that keeps the keys it does not know: its description names a
// member `extra` (an nlohmann::json object). Unknown keys are read into it and
// written after the record's own keys, in byte order of their names.
//   static constexpr auto extra = &Constraint::extra;
template <class T>
concept KeepsExtra = Described<T> && requires { Describe<T>::extra; };

// Kept keys normally follow all own keys; a description may instead place them
// just before one of its own keys:
//   static constexpr std::string_view extra_before = "max_speed";
template <class T>
constexpr std::string_view extra_before() {
    if constexpr (requires { Describe<T>::extra_before; }) return Describe<T>::extra_before;
    else return {};
}

// An enumeration written as a JSON string. Specialise with the names in the
// order of the enumerators' values (0, 1, 2, ...):
//   template <> struct Variants<ConstraintKind> {
//       static constexpr std::array<std::string_view, 2> names{"gnss", "rssi"};
//   };
template <class E>
struct Variants;

template <class T>
concept NamedEnum = std::is_enum_v<T> && requires { Variants<T>::names; };

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>;

}  // namespace quorvex::json
