#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"

// The JSON tree form of records: objects whose keys stand in byte order of
// their names (nlohmann's default object), 32-bit floats widened to 64 bits,
// NaN and infinities as null. Printed with our own number printer.
namespace quorvex::json {

template <class T>
nlohmann::json to_tree(const T& value) {
    if constexpr (std::is_same_v<T, bool> || detail::integer<T> || std::is_same_v<T, std::string>) {
        return nlohmann::json(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) return nullptr;
        return nlohmann::json(static_cast<double>(value));
    } else if constexpr (NamedEnum<T>) {
        return nlohmann::json(std::string(enum_name(value)));
    } else if constexpr (detail::is_optional<T>::value) {
        return value ? to_tree(*value) : nlohmann::json(nullptr);
    } else if constexpr (detail::is_vector<T>::value) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& item : value) array.push_back(to_tree(item));
        return array;
    } else if constexpr (detail::is_pair<T>::value) {
        return nlohmann::json::array({to_tree(value.first), to_tree(value.second)});
    } else {
        static_assert(Described<T>, "no tree form for this type");
        constexpr bool tuple = Describe<T>::shape == Shape::tuple;
        nlohmann::json node = tuple ? nlohmann::json::array() : nlohmann::json::object();
        detail::each_field<T>([&](auto, const auto& field) {
            if constexpr (tuple) node.push_back(to_tree(value.*(field.member)));
            else node[std::string(field.name)] = to_tree(value.*(field.member));
        });
        if constexpr (KeepsExtra<T>) {
            for (auto it = (value.*(Describe<T>::extra)).begin(); it != (value.*(Describe<T>::extra)).end(); ++it) {
                if (!node.contains(it.key())) node[it.key()] = it.value();
            }
        }
        return node;
    }
}

// Compact (indent < 0) or pretty (two spaces per level, "key": value).
std::string dump_tree(const nlohmann::json& value, int indent = -1);

// Reads any JSON value into a tree; the same grammar and errors as the record
// reader.
util::Result<nlohmann::json> parse_tree(std::string_view text);

}  // namespace quorvex::json
