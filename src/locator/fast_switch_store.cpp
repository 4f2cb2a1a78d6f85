/*
 * Writes the switch list to the store first and swaps in a freshly indexed table only afterwards,
 * so a failed write leaves the running rules as they were.
 */
#include "locator/fast_switch_store.hpp"

namespace quorvex::locator {

boost::asio::awaitable<util::Result<void>> save_fast_switches(redis::Store store, std::vector<FastSwitch> switches) {
    std::string key(kFastSwitchesKey);
    std::string text = write_fast_switches(switches);
    auto stored = co_await redis::redis_set(store, std::move(key), std::move(text));
    if (!stored) co_return stored;
    FAST_SWITCHES.store(FastSwitchTable(std::move(switches)));
    co_return util::Result<void>{};
}

}  // namespace quorvex::locator
