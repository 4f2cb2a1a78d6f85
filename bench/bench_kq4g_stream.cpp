// Stream cutting and decoding of a 4G tracker connection on one core: mixed
// tm7e and JT808 traffic, as the TCP gateway reads it, through the stream core
// to position sources, replies and events.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "kq4g/ota.hpp"
#include "kq4g/parser_core.hpp"
#include "parsers/jt808/generate_808.hpp"
#include "parsers/tm7e.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view text) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    return out;
}

void append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

Bytes jt808(std::uint16_t msg_id, std::uint16_t serial, const Bytes& body) {
    auto frame = quorvex::parsers::jt808::build_frame_808(13800138000, msg_id, static_cast<std::uint16_t>(body.size()),
                                                          serial, body);
    return frame ? std::move(frame).value() : Bytes{};
}

// One round of a busy connection: compact locations, satellite reports with
// their items, a heartbeat and a command result; `chunk_request` adds a
// firmware chunk request of 512 bytes, as during an upgrade.
Bytes traffic_round(std::uint16_t serial, bool chunk_request) {
    const Bytes location = from_hex("0150000260F55406F015A5003200000000000000000002");
    const Bytes report = from_hex(
        "00000001000000080260F55406F015A50032000C005A2501151030000104000030390504000005DCE1050113882710300203F809"
        "00006550C400664BB5F90705007B002A552B02AABB");
    Bytes out;
    for (int i = 0; i < 4; ++i) append(out, quorvex::parsers::tm7e::generate_tm7e(0x80, 0x0203 + i, location));
    append(out, jt808(0x0200, serial, report));
    append(out, jt808(0x0200, serial + 1, report));
    append(out, jt808(0x0002, serial + 2, {}));
    append(out, quorvex::parsers::tm7e::generate_tm7e(2, 1, from_hex("0101")));
    if (chunk_request) append(out, quorvex::parsers::tm7e::generate_tm7e(2, 1, from_hex("04000001000200")));
    return out;
}

void feed(benchmark::State& state, bool chunk_requests) {
    const std::size_t read_size = static_cast<std::size_t>(state.range(0));
    Bytes image(4096);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
    quorvex::kq4g::set_ota_image(image);

    Bytes stream;
    for (std::uint16_t round = 0; stream.size() < 256 * 1024; ++round)
        append(stream, traffic_round(round * 3, chunk_requests));
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1741309503));

    std::size_t sources = 0;
    for (auto _ : state) {
        quorvex::kq4g::StreamBuffer buffer;
        for (std::size_t at = 0; at < stream.size(); at += read_size) {
            const auto chunk = std::span(stream).subspan(at, std::min(read_size, stream.size() - at));
            auto out = quorvex::kq4g::feed_stream(buffer, chunk, "10.1.2.3:4567", now);
            sources += out.sources ? out.sources->size() : 0;
            benchmark::DoNotOptimize(out);
        }
    }
    if (sources == 0) state.SkipWithError("the traffic produced no position source");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

// Reads of one TCP segment, of a typical socket read and of a large one.
void BM_Kq4gStreamMixed(benchmark::State& state) { feed(state, false); }
void BM_Kq4gStreamMixedWithFirmwareChunks(benchmark::State& state) { feed(state, true); }

// Garbage full of delimiters whose length fields cover most of the buffer: each
// 0x7E is a candidate frame head, and none may cost more than a few steps.
void BM_Kq4gStreamDelimiterGarbage(benchmark::State& state) {
    Bytes stream;
    while (stream.size() < 256 * 1024) append(stream, {0x7E, 0x3F, 0xFF});
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1741309503));
    for (auto _ : state) {
        quorvex::kq4g::StreamBuffer buffer;
        for (std::size_t at = 0; at < stream.size(); at += 65536) {
            const auto chunk = std::span(stream).subspan(at, std::min<std::size_t>(65536, stream.size() - at));
            benchmark::DoNotOptimize(quorvex::kq4g::feed_stream(buffer, chunk, "10.1.2.3:4567", now));
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

BENCHMARK(BM_Kq4gStreamMixed)->Arg(1460)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Kq4gStreamDelimiterGarbage);
BENCHMARK(BM_Kq4gStreamMixedWithFirmwareChunks)->Arg(4096);

}  // namespace
