// NB device frames on one core: a satellite report (mode 3) and an engine
// report with a satellite fix and beacons (mode 18), decoded to position
// sources. References in the same run: the tm7e frame check alone on the same
// bytes, and the 4G compact location frame (kind 0x80), the other device
// decoder of comparable size. The whole gateway message (JSON array, hex text,
// frame) shows what a message costs beyond its frame.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kq4g/parse_0200.hpp"
#include "kqnb/device_frame.hpp"
#include "kqnb/message.hpp"
#include "parsers/tm7e.hpp"
#include "util/text.hpp"

namespace {

using namespace quorvex;
using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

Bytes frame(std::uint8_t cmd, const Bytes& data, std::uint8_t kind = 2) {
    Bytes payload{cmd};
    payload.insert(payload.end(), data.begin(), data.end());
    return parsers::tm7e::generate_tm7e(kind, 258, payload);
}

Bytes head() { return {0x25, 0x06, 0x15, 0x12, 0x30, 0x45, 80, 0x80}; }

Bytes mode3() {
    Bytes d = head();
    put32(d, 22500000);
    put32(d, 113900000);
    d.insert(d.end(), {0, 25, 0, 0, 0, 0, 2, 0, 1, 0, 2, 3});
    return frame(3, d);
}

Bytes mode18() {
    Bytes d = head();
    put32(d, 22500000);
    put32(d, 113900000);
    d.insert(d.end(), {30, 0, 25, 1});
    put32(d, 22400000);
    put32(d, 113800000);
    d.insert(d.end(), {1, 0, 0, 0, 0, 5});
    d.push_back(4);
    for (std::uint8_t k = 0; k < 4; ++k) d.insert(d.end(), {0, k, 0xC4, 90});
    return frame(18, d);
}

// A kind 0x80 location frame of the 4G trackers with a satellite fix.
Bytes location_4g() {
    Bytes d;
    d.push_back(0x01);
    put32(d, 22500000);
    put32(d, 113900000);
    d.insert(d.end(), {0, 0, 0, 0x32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02});
    return frame(0x50, d, parsers::tm7e::kKindLocation);
}

const optimizer::VqTables& tables() {
    static const optimizer::VqTables t =
        optimizer::parse_vq_tables(std::string("1:113.9,22.5,10,0"), std::nullopt, std::string("1:200,100,60,50"));
    return t;
}

void BM_NbFrameMode3(benchmark::State& state) {
    const Bytes bytes = mode3();
    for (auto _ : state) benchmark::DoNotOptimize(kqnb::decode_nb_device_frame(bytes, &tables()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NbFrameMode3);

void BM_NbFrameMode18Beacons(benchmark::State& state) {
    const Bytes bytes = mode18();
    for (auto _ : state) benchmark::DoNotOptimize(kqnb::decode_nb_device_frame(bytes, &tables()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NbFrameMode18Beacons);

void BM_ReferenceTm7eCheckOnly(benchmark::State& state) {
    const Bytes bytes = mode3();
    for (auto _ : state) benchmark::DoNotOptimize(parsers::tm7e::parse_tm7e(bytes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceTm7eCheckOnly);

void BM_Reference4gLocationFrame(benchmark::State& state) {
    const Bytes bytes = location_4g();
    for (auto _ : state) {
        auto parsed = parsers::tm7e::parse_tm7e(bytes);
        benchmark::DoNotOptimize(kq4g::parse_7e_location(*parsed, 1700000000000));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference4gLocationFrame);

void BM_NbMessageOneReport(benchmark::State& state) {
    std::string hex;
    for (auto byte : mode3()) util::append_hex_byte(hex, byte);
    const std::string payload = R"([{"cmd":100,"data":")" + hex + R"("}])";
    for (auto _ : state) benchmark::DoNotOptimize(kqnb::plan_nb_message("kq/up/sgw/G1/data", payload, &tables()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NbMessageOneReport);

}  // namespace
