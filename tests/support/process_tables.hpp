#pragma once

#include <chrono>

// The process-wide tables of the server that hold plain data: the settings
// tables the loader replaces whole, the records read once from the
// environment, the handlers the start-up registers, the byte counters and the
// like. The server fills them once or replaces them whole and never empties
// them; a test that fills one would hand its contents to every test after it
// in the same process. The runner therefore sets them all back after every
// test, however the test ended.
namespace quorvex::test {

// Every such table as the process started it: empty, unset, unregistered or
// zero. False when the watch of reports dated in the future did not end
// within `limit` (the tally it watches is kept, and the tables are reset all
// the same).
bool reset_process_tables(std::chrono::milliseconds limit);

}  // namespace quorvex::test
