#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "locator/fast_switch.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"

// The stored switch list (`fast_switches`) and the switch table kept in step with it.
namespace quorvex::locator {

// Stores the list in its compact form and, only when the store took it,
// replaces FAST_SWITCHES with it. A store error is returned; the table is then
// unchanged. The records are not changed.
boost::asio::awaitable<util::Result<void>> save_fast_switches(redis::Store store, std::vector<FastSwitch> switches);

}  // namespace quorvex::locator
