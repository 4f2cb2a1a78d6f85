#pragma once

#include <cstddef>
#include <optional>

// Lanes: single-threaded runtimes, each run by a thread of its own. A device
// connection lives on one lane with everything its reports need on the way
// (the store's links included), so that a report crosses no thread: on a
// shared multi-threaded runtime each hand-over is a lock taken against the
// other threads and often a sleeping thread woken, which cost more than the
// report's own work.
namespace quorvex::util {

// The lane whose thread is calling, if it is one.
std::optional<std::size_t> this_lane();

// Marks the calling thread as lane `index`'s; called once by that thread.
void enter_lane(std::size_t index);

}  // namespace quorvex::util
