/*
 * Reads the stored constraint and connector lists from the key-value store, and saves one list at
 * a time, then rebuilds the constraint graph. The rebuild uses the saved list, the other list read
 * back, and the current stair table. The read forms pass store errors up, and the load forms turn
 * them into empty lists. Each save stops at its first error, before the rebuild.
 */
#include "locator/constraint_store.hpp"

#include "json/codec.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/rssi_stair.hpp"

namespace quorvex::locator {

namespace asio = boost::asio;

asio::awaitable<util::Result<std::vector<Constraint>>> read_uwb_constraints(redis::Store store) {
    std::string key(kConstraintsKey);
    auto text = co_await redis::redis_get(store, std::move(key));
    // A store error goes up unchanged; only text that was actually fetched is decoded.
    if (!text) co_return std::move(text).error();
    co_return constraints_from_stored(*text);
}

asio::awaitable<util::Result<std::vector<ConstraintConnector>>> read_uwb_constraint_connectors(
    redis::Store store) {
    std::string key(kConstraintConnectorsKey);
    auto text = co_await redis::redis_get(store, std::move(key));
    if (!text) co_return std::move(text).error();
    co_return constraint_connectors_from_stored(*text);
}

asio::awaitable<std::vector<Constraint>> load_uwb_constraints(redis::Store store) {
    auto read = read_uwb_constraints(store);
    // Every error of the read ends here as an empty list, so an outage and an empty site look
    // alike to the caller.
    auto list = co_await std::move(read);
    co_return list ? std::move(list).value() : std::vector<Constraint>{};
}

asio::awaitable<std::vector<ConstraintConnector>> load_uwb_constraint_connectors(redis::Store store) {
    auto read = read_uwb_constraint_connectors(store);
    auto list = co_await std::move(read);
    co_return list ? std::move(list).value() : std::vector<ConstraintConnector>{};
}

asio::awaitable<util::Result<void>> save_uwb_constraints(redis::Store store, std::vector<Constraint> constraints,
                                                         db::Position2d center) {
    std::string key(kConstraintsKey);
    std::string text = json::to_json(constraints);
    auto stored = co_await redis::redis_set(store, std::move(key), std::move(text));
    // A failed write returns before the other list is read, so the graph keeps its previous
    // constraints and connectors.
    if (!stored) co_return stored;
    auto read = read_uwb_constraint_connectors(store);
    auto connectors = co_await std::move(read);
    if (!connectors) co_return std::move(connectors).error();
    // The new list is moved in from the argument rather than read back, so the rebuild sees
    // exactly what was written.
    rebuild_constraint_graph(std::move(constraints), std::move(connectors).value(), get_rssi_stairs(), center);
    co_return util::Result<void>{};
}

asio::awaitable<util::Result<void>> save_uwb_constraint_connectors(redis::Store store,
                                                                   std::vector<ConstraintConnector> connectors,
                                                                   db::Position2d center) {
    std::string key(kConstraintConnectorsKey);
    std::string text = json::to_json(connectors);
    auto stored = co_await redis::redis_set(store, std::move(key), std::move(text));
    if (!stored) co_return stored;
    auto read = read_uwb_constraints(store);
    auto constraints = co_await std::move(read);
    if (!constraints) co_return std::move(constraints).error();
    rebuild_constraint_graph(std::move(constraints).value(), std::move(connectors), get_rssi_stairs(), center);
    co_return util::Result<void>{};
}

}  // namespace quorvex::locator
