// JT808 location reports decoded per second on one core: the bytes of a whole
// 0x0200 frame, as the TCP stream cuts it, to a PositionSource.
#include <cstdint>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "kq4g/parse_0200.hpp"
#include "parsers/jt808/generate_808.hpp"
#include "parsers/jt808/parse_808.hpp"

namespace {

// A satellite fix with mileage, height, a coordinate extension, mode and status,
// two beacons, custom data and an unknown item.
constexpr std::string_view kSatelliteBody =
    "00000001000000080260F55406F015A50032000C005A2501151030000104000030390504000005DCE1050113882710300203F8090000"
    "6550C400664BB5F90705007B002A552B02AABB";

// An engine tracker's report: 0x71, 0xFE with a map id, mode 1, a 12-byte beacon
// entry, a height and 0x06.
constexpr std::string_view kEngineBody =
    "00000001000000080260F55406F015A50032000C005A250115103000710402010304FE38EEEEEEEE0900EEEEEEEEEEEEEEEE0000C03F"
    "000010C0010E0307EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE300103F70D00AAAAAAAA123463AAAAAA"
    "AA7F0504FFFFFF9C060302";

std::vector<std::uint8_t> frame_of(std::string_view body_hex) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    std::vector<std::uint8_t> body;
    for (std::size_t i = 0; i + 1 < body_hex.size(); i += 2) {
        body.push_back(static_cast<std::uint8_t>(digit(body_hex[i]) << 4 | digit(body_hex[i + 1])));
    }
    auto frame = quorvex::parsers::jt808::build_frame_808(13800138000, 0x0200, static_cast<std::uint16_t>(body.size()),
                                                          0x2A, body);
    return frame ? std::move(frame).value() : std::vector<std::uint8_t>{};
}

void decode(benchmark::State& state, std::string_view body_hex) {
    const auto bytes = frame_of(body_hex);
    {
        auto frame = quorvex::parsers::jt808::parse_frame_808(bytes);
        if (!frame || !quorvex::kq4g::parse_location_report(*frame)) {
            state.SkipWithError("the benchmark frame does not decode");
            return;
        }
    }
    for (auto _ : state) {
        auto frame = quorvex::parsers::jt808::parse_frame_808(bytes);
        auto source = quorvex::kq4g::parse_location_report(*frame);
        benchmark::DoNotOptimize(source);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_Jt808SatelliteReport(benchmark::State& state) { decode(state, kSatelliteBody); }
void BM_Jt808EngineReport(benchmark::State& state) { decode(state, kEngineBody); }

BENCHMARK(BM_Jt808SatelliteReport);
BENCHMARK(BM_Jt808EngineReport);

}  // namespace
