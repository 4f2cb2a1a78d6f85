#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

// Commands that time out while a Redis server stalls. A stall fails every
// command waiting on it, tens of thousands in seconds under load: the operator
// is told once per episode and server, and the count when the episode ends.
// Callers leave such failures to this report instead of logging each one.
namespace quorvex::redis {

// The first of an episode at `target` (host and port, or socket path) logs
// `text` with the target at ERROR; later ones are only counted.
void report_command_timeouts(const std::string& target, std::string_view text, std::size_t count = 1);

// A command to `target` was answered in time. Once no command to it has timed
// out for a second, its episode ends with one ERROR line giving the count.
// Cheap while no episode is open: every reply passes here.
void report_command_answered(const std::string& target);

// Whether the failure is a command's time-out, which the client reports itself.
bool is_command_timeout(const util::Error& error);

}  // namespace quorvex::redis
