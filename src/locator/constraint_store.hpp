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

// The list under `uwb_constraints`; empty when the key is absent, the store
// fails or the text is not a JSON array of valid constraints. Never logs.
boost::asio::awaitable<std::vector<Constraint>> load_uwb_constraints(redis::Store store);

// The same for `uwb_constraint_connectors`.
boost::asio::awaitable<std::vector<ConstraintConnector>> load_uwb_constraint_connectors(redis::Store store);

// Stores the list as compact JSON; then reads the other list back, copies the
// stair table and rebuilds the graph with the three around `center`. A store error is returned
// and nothing in memory changes.
boost::asio::awaitable<util::Result<void>> save_uwb_constraints(redis::Store store, std::vector<Constraint> constraints,
                                                                db::Position2d center);
boost::asio::awaitable<util::Result<void>> save_uwb_constraint_connectors(redis::Store store,
                                                                          std::vector<ConstraintConnector> connectors,
                                                                          db::Position2d center);

}  // namespace quorvex::locator
