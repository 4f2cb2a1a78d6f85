/*
 * Keeps each thread's lane index in a thread-local slot, which stays empty until enter_lane sets
 * it.
 */
#include "util/lane.hpp"

namespace quorvex::util {

namespace {

thread_local std::optional<std::size_t> current_lane;

}  // namespace

std::optional<std::size_t> this_lane() { return current_lane; }

void enter_lane(std::size_t index) { current_lane = index; }

}  // namespace quorvex::util
