#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kq4g/parser_core.hpp"
#include "parsers/frames.hpp"
#include "parsers/tm7e.hpp"

// What the 4G tracker stream produces, as one line per item, so that the
// tables of the stream tests compare whole outcomes.
namespace quorvex::test {

// 2025-03-07 01:05:03 UTC, 09:05:03 at the trackers' UTC+8.
inline const std::chrono::system_clock::time_point kStreamNow = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} +
                                                                std::chrono::hours{1} + std::chrono::minutes{5} +
                                                                std::chrono::seconds{3};
inline constexpr std::int64_t kStreamNowMs = 1741309503000;
inline constexpr std::string_view kPeer = "10.1.2.3:4567";

// A tm7e frame from its kind, address and payload (command byte first) in hex.
inline std::vector<std::uint8_t> tm7e(std::uint8_t kind, std::uint32_t addr, std::string_view payload) {
    return parsers::tm7e::generate_tm7e(kind, addr, hex(payload));
}

inline std::string event_tag(std::uint64_t id) {
    std::string tag;
    for (int shift = 40; shift >= 0; shift -= 8) tag.push_back(static_cast<char>(id >> shift));
    return tag;
}

// One list per kind of output, so that outcomes collected over several reads
// compare with those of one read: the kinds leave through separate tasks, so
// only the order within a kind is fixed.
struct Outcome {
    std::vector<std::string> sources, events, replies, chat, agps;

    void add(const kq4g::StreamOutput& out) {
        if (out.sources) {
            for (const auto& s : *out.sources)
                sources.push_back(fmt::format("source {} by {} at {}", s.pd.mac, s.pd.located_by,
                                              s.pd.ts == kStreamNowMs ? "now" : std::to_string(s.pd.ts)));
        }
        for (const auto& e : out.events)
            events.push_back(fmt::format("event {} {}", event_tag(e.id), std::string(e.data.begin(), e.data.end())));
        for (const auto& r : out.replies) replies.push_back("reply " + to_hex(r));
        for (const auto& c : out.chat)
            chat.push_back(fmt::format("chat {} kind {} addr {} [{}]", c.cmd, c.kind, c.addr, to_hex(c.payload)));
        for (const auto& a : out.agps) agps.push_back(fmt::format("agps addr {} kind {}", a.addr, a.kind));
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        for (const auto* part : {&sources, &events, &replies, &chat, &agps})
            all.insert(all.end(), part->begin(), part->end());
        return all;
    }
};

inline std::vector<std::string> describe(const kq4g::StreamOutput& out) {
    Outcome outcome;
    outcome.add(out);
    return outcome.lines();
}

// Feeds `chunks` in order to `buffer` (a fresh one by default) and collects everything produced.
inline std::vector<std::string> feed_all(const std::vector<std::vector<std::uint8_t>>& chunks,
                                         kq4g::StreamBuffer* keep = nullptr) {
    kq4g::StreamBuffer local;
    auto& buffer = keep ? *keep : local;
    Outcome outcome;
    for (const auto& chunk : chunks) outcome.add(kq4g::feed_stream(buffer, chunk, kPeer, kStreamNow));
    return outcome.lines();
}

}  // namespace quorvex::test
