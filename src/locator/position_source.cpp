#include "locator/position_source.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/sinks.hpp"
#include "height_datum/height_datum.hpp"
#include "locator/device_turn.hpp"
#include "locator/locate.hpp"
#include "optimizer/optimize.hpp"
#include "optimizer/white_list.hpp"
#include "util/unstranded.hpp"

namespace quorvex::locator {

namespace asio = boost::asio;

namespace {

struct Call {
    redis::Store store;
    bool sse_position = false;
    std::shared_ptr<const optimizer::WhiteList> admitted;
    std::vector<db::PositionSource>* sources = nullptr;
    std::vector<std::optional<std::uint64_t>>* located = nullptr;
};

// One source at its place: the height-datum step, the white list, then the
// locator and the optimizer.
asio::awaitable<void> run_source(const Call& call, std::size_t index) {
    db::PositionSource& source = (*call.sources)[index];
    const std::uint64_t mac = source.pd.mac;
    auto datum = height_datum::handle_datum_station(call.store, mac, source.pd.ts, source.pd.height);
    const bool station = co_await std::move(datum);
    if (station) co_return;
    if (!call.admitted->admits(mac)) co_return;
    auto pass = locate_and_optimize(call.store, call.sse_position, std::move(source));
    (*call.located)[index] = co_await std::move(pass);
}

// One device's sources of a stretch, one after another in list order: each
// pass takes the device's turn only once the one before has handed it on.
asio::awaitable<void> run_device(Call call, std::vector<std::size_t> indices) {
    for (const std::size_t index : indices) {
        auto one = run_source(call, index);
        co_await std::move(one);
    }
}

// Sources of distinct devices share nothing the locator keeps, so each
// device's sources of the stretch run as a road of their own. An exception of
// one road leaves the others to finish; the first is then thrown on.
asio::awaitable<void> run_stretch(const Call& call, std::span<const std::size_t> stretch) {
    std::vector<std::vector<std::size_t>> devices;
    {
        std::unordered_map<std::uint64_t, std::size_t> device_of;
        device_of.reserve(stretch.size());
        for (const std::size_t index : stretch) {
            const auto [entry, first] = device_of.try_emplace((*call.sources)[index].pd.mac, devices.size());
            if (first) devices.emplace_back();
            devices[entry->second].push_back(index);
        }
    }
    if (devices.size() == 1) {
        auto alone = run_device(call, std::move(devices.front()));
        co_await std::move(alone);
        co_return;
    }
    const asio::any_io_executor own = co_await asio::this_coro::executor;
    // A connection's strand would take the devices' work one at a time.
    const auto executor = util::unstranded(own);
    using Operation = decltype(asio::co_spawn(executor, run_device(call, {}), asio::deferred));
    std::vector<Operation> roads;
    roads.reserve(devices.size());
    for (auto& indices : devices) {
        roads.push_back(asio::co_spawn(executor, run_device(call, std::move(indices)), asio::deferred));
    }
    auto all = asio::experimental::make_parallel_group(std::move(roads))
                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, exceptions] = co_await std::move(all);
    (void)order;
    for (const std::exception_ptr& failure : exceptions) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace

boost::asio::awaitable<std::optional<std::uint64_t>> locate_and_optimize(redis::Store store, bool sse_position,
                                                                      db::PositionSource source) {
    // The optimizer's save belongs to the pass: the device's next report
    // must not be located before this one's position is stored.
    auto take = device_turns().take(source.pd.mac);
    DeviceTurn turn = co_await std::move(take);
    const LocateSettings& settings = locate_settings();
    auto read = read_and_locate(store, settings, std::move(source));
    LocatePass pass = co_await std::move(read);
    // The position's save travels with the pass's own writes, after them, in
    // one round trip.
    std::optional<optimizer::PositionSave> save;
    std::vector<redis::Command> extra;
    if (pass.outcome.result) {
        save = optimizer::prepare_position_save(store.ns, sse_position, std::move(*pass.outcome.result));
        extra.push_back(std::move(save->command));
    }
    auto write = write_located(store, settings, pass, std::move(extra));
    co_await std::move(write);
    if (pass.outcome.late_history) {
        auto sink = db::send_position_data(std::move(*pass.outcome.late_history));
        co_await std::move(sink);
    }
    if (!save) co_return std::nullopt;
    auto history = optimizer::send_history(std::move(save->history));
    co_await std::move(history);
    co_return save->mac;
}

boost::asio::awaitable<std::vector<std::uint64_t>> locate_sources(redis::Store store, bool sse_position,
                                                                  std::vector<db::PositionSource> sources) {
    std::vector<std::optional<std::uint64_t>> located(sources.size());
    const Call call{store, sse_position, optimizer::white_list(), &sources, &located};

    // A station's report moves the heights of every device near it, so it
    // stands between what comes before and after it: the sources up to it are
    // done, then it is served, then the next stretch starts.
    const auto stations = height_datum::HEIGHT_DATUM_TABLE.load();
    std::vector<std::size_t> stretch;
    stretch.reserve(sources.size());
    for (std::size_t index = 0; index < sources.size(); ++index) {
        if (!stations->contains(sources[index].pd.mac)) {
            stretch.push_back(index);
            continue;
        }
        if (!stretch.empty()) {
            auto before = run_stretch(call, stretch);
            co_await std::move(before);
            stretch.clear();
        }
        auto station = run_source(call, index);
        co_await std::move(station);
    }
    if (!stretch.empty()) {
        auto rest = run_stretch(call, stretch);
        co_await std::move(rest);
    }

    std::vector<std::uint64_t> macs;
    macs.reserve(sources.size());
    for (const auto& mac : located) {
        if (mac) macs.push_back(*mac);
    }
    co_return macs;
}

}  // namespace quorvex::locator
