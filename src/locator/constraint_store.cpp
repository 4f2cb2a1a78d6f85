#include "locator/constraint_store.hpp"

#include "json/codec.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/rssi_stair.hpp"

namespace quorvex::locator {

namespace asio = boost::asio;

asio::awaitable<std::vector<Constraint>> load_uwb_constraints(redis::Store store) {
    std::string key(kConstraintsKey);
    auto text = co_await redis::redis_get(store, std::move(key));
    co_return text ? constraints_from_stored(*text) : std::vector<Constraint>{};
}

asio::awaitable<std::vector<ConstraintConnector>> load_uwb_constraint_connectors(redis::Store store) {
    std::string key(kConstraintConnectorsKey);
    auto text = co_await redis::redis_get(store, std::move(key));
    co_return text ? constraint_connectors_from_stored(*text) : std::vector<ConstraintConnector>{};
}

asio::awaitable<util::Result<void>> save_uwb_constraints(redis::Store store, std::vector<Constraint> constraints,
                                                         db::Position2d center) {
    std::string key(kConstraintsKey);
    std::string text = json::to_json(constraints);
    auto stored = co_await redis::redis_set(store, std::move(key), std::move(text));
    if (!stored) co_return stored;
    std::vector<ConstraintConnector> connectors = co_await load_uwb_constraint_connectors(store);
    rebuild_constraint_graph(std::move(constraints), std::move(connectors), get_rssi_stairs(), center);
    co_return util::Result<void>{};
}

asio::awaitable<util::Result<void>> save_uwb_constraint_connectors(redis::Store store,
                                                                   std::vector<ConstraintConnector> connectors,
                                                                   db::Position2d center) {
    std::string key(kConstraintConnectorsKey);
    std::string text = json::to_json(connectors);
    auto stored = co_await redis::redis_set(store, std::move(key), std::move(text));
    if (!stored) co_return stored;
    std::vector<Constraint> constraints = co_await load_uwb_constraints(store);
    rebuild_constraint_graph(std::move(constraints), std::move(connectors), get_rssi_stairs(), center);
    co_return util::Result<void>{};
}

}  // namespace quorvex::locator
