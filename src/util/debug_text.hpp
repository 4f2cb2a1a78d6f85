#pragma once

#include <string>
#include <string_view>

namespace quorvex::util {

// Appends a text in double quotes the way records print in the one-line text
// form: \" \\ \t \r \n \0 escaped, other control and invisible characters as
// \u{hex}, printable characters (non-ASCII included) as themselves.
void append_debug_string(std::string& out, std::string_view text);

// The same as a text of its own.
std::string debug_string(std::string_view text);

}  // namespace quorvex::util
