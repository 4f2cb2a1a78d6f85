#pragma once

#include <string_view>

// The process's engine map tables are set once and then read without a lock,
// so no test can set its own: whichever ran first would decide for all the
// others. The runner sets them before any test from this one text, and every
// test that places engine positions through them reads the same maps in any
// order or selection.
namespace quorvex::test {

// Map 1 only: its origin at 113.9 E, 22.5 N, 10 m high, not turned.
inline constexpr std::string_view kEngineMaps = "1:113.9,22.5,10,0";

// Sets the process's tables from kEngineMaps; the runner's main calls it.
void install_engine_maps();

}  // namespace quorvex::test
