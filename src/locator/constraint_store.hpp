#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/coords.hpp"
#include "locator/constraint.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"

// The stored constraint and connector lists: reading them, and saving one of
// them followed by the rebuild of the constraint graph.
namespace quorvex::locator {

// The list under `uwb_constraints`; empty when the key is absent or the text
// is not a JSON array of valid constraints. A store error is returned as such,
// so that a reader can tell an outage from an empty site. Never logs.
boost::asio::awaitable<util::Result<std::vector<Constraint>>> read_uwb_constraints(redis::Store store);

// The same for `uwb_constraint_connectors`.
boost::asio::awaitable<util::Result<std::vector<ConstraintConnector>>> read_uwb_constraint_connectors(
    redis::Store store);

// As the read forms, with a store error giving an empty list too (the start-up load).
boost::asio::awaitable<std::vector<Constraint>> load_uwb_constraints(redis::Store store);
boost::asio::awaitable<std::vector<ConstraintConnector>> load_uwb_constraint_connectors(redis::Store store);

// Stores the list as compact JSON; then reads the other list back, copies the
// stair table and rebuilds the graph with the three around `center`. An error
// of the store, on the write or on reading the other list, is returned and
// the graph stays as it was: rebuilt from an outage's empty list it would drop
// every connector (or region) of the site. The list stays stored when only the
// read failed; an absent or unreadable other list counts as empty.
boost::asio::awaitable<util::Result<void>> save_uwb_constraints(redis::Store store, std::vector<Constraint> constraints,
                                                                db::Position2d center);
boost::asio::awaitable<util::Result<void>> save_uwb_constraint_connectors(redis::Store store,
                                                                          std::vector<ConstraintConnector> connectors,
                                                                          db::Position2d center);

}  // namespace quorvex::locator
