#pragma once

#include <boost/asio/awaitable.hpp>

#include "env/env.hpp"
#include "redis/ops.hpp"

// Every Redis-held setting of the locator, the constraint checks and the
// optimizer, brought into memory once at start, before any listener runs.
namespace quorvex::startup {

// The six steps in their order: the eight optimizer settings, the height
// datums, the engine rotation tables (from `config`), the stairs (written back
// in order), the fast switches (written back compact) and the constraint graph
// around the configured map centre. A step that cannot read or parse its input
// leaves its tables as they were and the next step runs; nothing is logged.
boost::asio::awaitable<void> reload_all_config(redis::Store store, const env::Env& config);

}  // namespace quorvex::startup
