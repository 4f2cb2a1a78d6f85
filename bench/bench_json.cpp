// Record reading and writing on one core: position sources arrive as JSON from
// UDP and HTTP senders, and every located position is written as a result.
#include <benchmark/benchmark.h>

#include <string>

#include "db/structs.hpp"
#include "json/codec.hpp"

namespace {

const std::string kSource =
    R"({"pd":{"mac":864512345678901,"ts":1736908200000,"located_by":1,"reliability":2,"sos":0,"battery":87,)"
    R"("area":0,"fence":0,"latitude":22.596192,"longitude":113.870074,"height":12.5,"speed":null,)"
    R"("custom_data":[1.0,23.4,5.0]},"moving":true,"nops":9,"hdop":1,"restarted":false,)"
    R"("rssi_beacons":[{"mac":10001,"battery":90,"rssi":-71},{"mac":10002,"battery":88,"rssi":-80}],"vq_pds":null})";

void BM_PositionSourceRead(benchmark::State& state) {
    for (auto _ : state) {
        auto source = quorvex::json::from_json<quorvex::db::PositionSource>(kSource);
        benchmark::DoNotOptimize(source);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSource.size()));
}
BENCHMARK(BM_PositionSourceRead);

void BM_PositionResultWrite(benchmark::State& state) {
    quorvex::db::PositionResult result;
    result.pd = quorvex::json::from_json<quorvex::db::PositionSource>(kSource)->pd;
    result.via = {{22.5961, 113.8701, 12.5f, 1736908199000}, {22.59615, 113.87005, 12.5f, 1736908199500}};
    result.updated_at = 1736908200123;
    std::string out;
    for (auto _ : state) {
        out.clear();
        quorvex::db::write_position_result(out, result);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PositionResultWrite);

// As the store and the event stream write a result: into a string of its own.
void BM_PositionResultWriteNewString(benchmark::State& state) {
    quorvex::db::PositionResult result;
    result.pd = quorvex::json::from_json<quorvex::db::PositionSource>(kSource)->pd;
    result.via = {{22.5961, 113.8701, 12.5f, 1736908199000}, {22.59615, 113.87005, 12.5f, 1736908199500}};
    result.updated_at = 1736908200123;
    for (auto _ : state) {
        std::string out = quorvex::db::write_position_result(result);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PositionResultWriteNewString);

}  // namespace
