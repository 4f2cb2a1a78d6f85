#pragma once

#include <string>

namespace quorvex::util {

// Display text, as log lines write numbers: shortest round-trip digits at the
// value's own width in plain positional form, never an exponent and no
// fraction that is not needed (3.0 prints 3, 1e-5 prints 0.00001); NaN, inf
// and -inf spelled out.
void append_display_number(std::string& out, double value);
void append_display_number(std::string& out, float value);
std::string display_number(double value);
std::string display_number(float value);

}  // namespace quorvex::util
