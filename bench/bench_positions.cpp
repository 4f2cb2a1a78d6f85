// GET /positions past Redis: 10,000 stored position results (as save_position
// writes them, a route point in a third of them) filtered by the window and the
// white list and joined into the answer, read afresh and with the readings of
// the read before (what a read following another one does). The reference of
// the same run joins them unread, as GET /mac-tables does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "db/structs.hpp"
#include "http/position_reads.hpp"
#include "http/positions.hpp"
#include "optimizer/white_list.hpp"

namespace {

constexpr std::int64_t kBaseTs = 1760000000000;
constexpr std::size_t kCount = 10000;

const std::vector<std::pair<std::string, std::string>>& stored() {
    static const auto pairs = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (std::size_t i = 0; i < kCount; ++i) {
            quorvex::db::PositionResult result;
            auto& pd = result.pd;
            pd.mac = 860000000000000 + i;
            pd.ts = kBaseTs + static_cast<std::int64_t>(i) * 1000;
            pd.located_by = 21;
            pd.reliability = 2;
            pd.battery = 87;
            pd.area = 3;
            pd.latitude = 22.596192358944826;
            pd.longitude = 113.87007494845723;
            pd.height = 1.5f;
            pd.speed = 0.82f;
            pd.custom_data = {0.5f, 12.25f};
            if (i % 3 == 0) result.via = {{22.59619235894, 113.87007494845, 1.5f, pd.ts - 400}};
            result.updated_at = pd.ts + 3;
            out.emplace_back(std::to_string(pd.mac), quorvex::db::write_position_result(result));
        }
        return out;
    }();
    return pairs;
}

void BM_JoinUnread(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(quorvex::http::join_values(stored()));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCount));
}
BENCHMARK(BM_JoinUnread)->Unit(benchmark::kMillisecond);

void BM_FilterAll(benchmark::State& state) {
    const quorvex::optimizer::WhiteList all;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            quorvex::http::filter_positions(stored(), 0, std::numeric_limits<std::int64_t>::max(), all));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCount));
}
BENCHMARK(BM_FilterAll)->Unit(benchmark::kMillisecond);

void BM_FilterOnePercentWindow(benchmark::State& state) {
    const quorvex::optimizer::WhiteList all;
    const std::int64_t end = kBaseTs + static_cast<std::int64_t>(kCount / 100 - 1) * 1000;
    for (auto _ : state) benchmark::DoNotOptimize(quorvex::http::filter_positions(stored(), kBaseTs, end, all));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCount));
}
BENCHMARK(BM_FilterOnePercentWindow)->Unit(benchmark::kMillisecond);

// The values of the read before are the same texts: their readings are taken over.
void BM_FilterAllAfterAnEarlierRead(benchmark::State& state) {
    const quorvex::optimizer::WhiteList all;
    const quorvex::http::TsWindow window{0, std::numeric_limits<std::int64_t>::max()};
    quorvex::http::StoredPositions earlier;
    earlier.pairs = stored();
    earlier.keys = quorvex::http::read_value_keys(earlier.pairs, {window});
    const auto again = stored();
    for (auto _ : state) {
        const auto keys = quorvex::http::read_value_keys(again, {window}, &earlier);
        benchmark::DoNotOptimize(quorvex::http::join_kept_positions(again, keys, window, all));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCount));
}
BENCHMARK(BM_FilterAllAfterAnEarlierRead)->Unit(benchmark::kMillisecond);

}  // namespace
