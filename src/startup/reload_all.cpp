/*
 * Loads every Redis-held table into memory, each step awaited before the next. The order is
 * optimizer settings, height datums, rotation tables from config, RSSI stairs, fast switches, then
 * the constraint graph. The graph reads the stairs through get_rssi_stairs, so loading the stairs
 * must come before it.
 */
#include "startup/reload_all.hpp"

#include <string>
#include <string_view>

#include "height_datum/height_datum.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/constraint_store.hpp"
#include "locator/fast_switch.hpp"
#include "locator/fast_switch_store.hpp"
#include "locator/rssi_stair.hpp"
#include "locator/rssi_stair_store.hpp"
#include "optimizer/reload.hpp"
#include "optimizer/vq_rotate.hpp"

namespace quorvex::startup {

namespace {

constexpr std::string_view kFastSwitchesKey = "fast_switches";

// Read, parse, then write back the program's own form before the table
// changes: a refused write leaves the table as it was.
boost::asio::awaitable<void> load_fast_switches(redis::Store store) {
    auto read = redis::redis_get(store, std::string(kFastSwitchesKey));
    auto stored = co_await std::move(read);
    // A failed read and a missing key both end this step quietly, leaving the table as it was.
    if (!stored || !*stored) co_return;
    auto switches = locator::read_fast_switches(**stored);
    // Unparsable text is skipped the same way.
    if (!switches) co_return;
    auto save = locator::save_fast_switches(store, std::move(*switches));
    // The save's result is ignored; nothing else in this step depends on it.
    [[maybe_unused]] auto saved = co_await std::move(save);
}

}  // namespace

boost::asio::awaitable<void> reload_all_config(redis::Store store, const env::Env& config) {
    for (std::string_view key : optimizer::kOptimizerSettingKeys) {
        auto reload = optimizer::reload_optimizer(store, key);
        co_await std::move(reload);
    }

    auto load_datums = height_datum::load_height_datums(store);
    co_await std::move(load_datums);

    optimizer::vq_rotate_init(config.vq_rotate, config.vq_ratio, config.vq_reliabilities);

    auto load_stairs = locator::load_rssi_stairs(store);
    co_await std::move(load_stairs);

    auto load_switches = load_fast_switches(store);
    co_await std::move(load_switches);

    auto load_constraints = locator::load_uwb_constraints(store);
    // Constraints and connectors are read one after the other, and both are handed to the rebuild
    // together with the stairs already in memory.
    auto constraints = co_await std::move(load_constraints);
    auto load_connectors = locator::load_uwb_constraint_connectors(store);
    auto connectors = co_await std::move(load_connectors);
    locator::rebuild_constraint_graph(std::move(constraints), std::move(connectors), locator::get_rssi_stairs(),
                                      config.map_center);
}

}  // namespace quorvex::startup
