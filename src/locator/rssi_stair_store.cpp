/*
 * Keeps the process stair table in step with the stored list. set_rssi_stairs normalises the list,
 * writes it and only then installs it; load_rssi_stairs feeds the stored text back through it at
 * start.
 */
#include "locator/rssi_stair_store.hpp"

#include "json/codec.hpp"

namespace quorvex::locator {

namespace asio = boost::asio;

asio::awaitable<util::Result<void>> set_rssi_stairs(redis::Store store, std::vector<RssiStair> stairs) {
    normalise_rssi_stairs(stairs);
    std::string key(kRssiStairsKey);
    std::string text = json::to_json(stairs);
    auto stored = co_await redis::redis_set(store, std::move(key), std::move(text));
    // Returning before the install leaves the table as it was when the write fails.
    if (!stored) co_return stored;
    install_rssi_stairs(std::move(stairs));
    co_return util::Result<void>{};
}

asio::awaitable<void> load_rssi_stairs(redis::Store store) {
    std::string key(kRssiStairsKey);
    auto text = co_await redis::redis_get(store, std::move(key));
    if (!text) co_return;
    auto stairs = rssi_stairs_from_stored(*text);
    if (!stairs) co_return;
    // A failed write only leaves the table empty; start-up goes on.
    (void)co_await set_rssi_stairs(store, std::move(*stairs));
}

}  // namespace quorvex::locator
