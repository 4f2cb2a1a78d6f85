#include "locator/position_source.hpp"

#include <optional>
#include <utility>

#include "height_datum/height_datum.hpp"
#include "locator/device_turn.hpp"
#include "locator/locate.hpp"
#include "optimizer/optimize.hpp"
#include "optimizer/white_list.hpp"

namespace quorvex::locator {

boost::asio::awaitable<std::optional<std::uint64_t>> locate_and_optimize(redis::Store store, bool sse_position,
                                                                      db::PositionSource source) {
    // The optimizer's save belongs to the pass: the device's next report
    // must not be located before this one's position is stored.
    auto take = device_turns().take(source.pd.mac);
    DeviceTurn turn = co_await std::move(take);
    auto pass = locate(store, std::move(source), &turn);
    auto result = co_await std::move(pass);
    if (!result) co_return std::nullopt;
    auto optimize = optimizer::optimize_position(store, sse_position, std::move(*result));
    const std::uint64_t optimized = co_await std::move(optimize);
    co_return optimized;
}

boost::asio::awaitable<std::vector<std::uint64_t>> locate_sources(redis::Store store, bool sse_position,
                                                                  std::vector<db::PositionSource> sources) {
    const auto admitted = optimizer::white_list();
    std::vector<std::uint64_t> located;
    for (db::PositionSource& source : sources) {
        const std::uint64_t mac = source.pd.mac;
        auto datum = height_datum::handle_datum_station(store, mac, source.pd.ts, source.pd.height);
        const bool station = co_await std::move(datum);
        if (station) continue;
        if (!admitted->admits(mac)) continue;

        auto pass = locate_and_optimize(store, sse_position, std::move(source));
        const std::optional<std::uint64_t> optimized = co_await std::move(pass);
        if (optimized) located.push_back(*optimized);
    }
    co_return located;
}

}  // namespace quorvex::locator
