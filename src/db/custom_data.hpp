#pragma once

#include <optional>
#include <string_view>
#include <vector>

// A device's custom data as an operator stored it in the hash `custom_data`:
// a JSON array of numbers that replaces the list a report carries.
namespace quorvex::db {

inline constexpr std::string_view kCustomDataKey = "custom_data";

// The stored text as 32-bit floats; none when it is no JSON array of numbers
// (a null element included), so that the report keeps its own list.
std::optional<std::vector<float>> read_custom_data(std::string_view text);

}  // namespace quorvex::db
