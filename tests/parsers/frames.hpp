#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "parsers/jt808/generate_808.hpp"

// Small builders for the frame tables of the protocol tests.
namespace quorvex::test {

// "7E 00 08 ..." to bytes; blanks are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int pending = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) throw std::invalid_argument("bad hex in test vector");
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending << 4 | v));
            pending = -1;
        }
    }
    if (pending >= 0) throw std::invalid_argument("odd hex in test vector");
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (!out.empty()) out.push_back(' ');
        out += fmt::format("{:02X}", b);
    }
    return out;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A JT808 frame whose attributes word is the body length, as the trackers send it.
inline std::vector<std::uint8_t> jt808(std::uint64_t mac, std::uint16_t msg_id, std::uint16_t serial,
                                       std::span<const std::uint8_t> body) {
    auto frame = parsers::jt808::build_frame_808(mac, msg_id, static_cast<std::uint16_t>(body.size()), serial, body);
    if (!frame) throw std::invalid_argument(frame.error().message);
    return std::move(frame).value();
}

// The 28-byte fixed part of a 0x0200 body followed by raw item bytes.
struct Report {
    std::uint32_t alarm = 0;
    std::uint32_t status = 0;
    std::int32_t latitude = 39'908'692;  // millionths of a degree
    std::int32_t longitude = 116'397'477;
    std::uint16_t altitude = 50;
    std::uint16_t speed = 12;
    std::uint16_t angle = 90;
    std::array<std::uint8_t, 6> time{0x25, 0x01, 0x15, 0x10, 0x30, 0x00};  // 2025-01-15 10:30:00 +0800
    std::vector<std::uint8_t> items;

    std::vector<std::uint8_t> body() const {
        std::vector<std::uint8_t> out;
        auto put = [&](std::uint64_t v, int width) {
            for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
                out.push_back(static_cast<std::uint8_t>(v >> shift));
        };
        put(alarm, 4);
        put(status, 4);
        put(static_cast<std::uint32_t>(latitude), 4);
        put(static_cast<std::uint32_t>(longitude), 4);
        put(altitude, 2);
        put(speed, 2);
        put(angle, 2);
        out.insert(out.end(), time.begin(), time.end());
        out.insert(out.end(), items.begin(), items.end());
        return out;
    }
};

// A 0x0200 report whose check code is wrong, its latitude and check code chosen
// so that, followed by `behind`, it opens a tm7e frame of 512 bytes whose sum
// matches: the 1 in 256 that a corrupt report meets by chance.
inline std::vector<std::uint8_t> corrupt_report_with_tm7e_sum(std::span<const std::uint8_t> behind) {
    constexpr std::size_t kLength = 512;  // 7E 02 00 read as a tm7e length
    for (std::int32_t step = 0; step < 256; ++step) {
        Report report;
        report.latitude += step;
        auto frame = jt808(123, 0x0200, 1, report.body());
        if (frame.size() + behind.size() < kLength) throw std::invalid_argument("too few bytes behind the report");
        // An escaped byte would move the check code; such latitudes are passed over.
        if (std::count(frame.begin(), frame.end(), std::uint8_t{0x7D}) > 0) continue;
        const std::size_t check = frame.size() - 2;
        const std::uint8_t correct = frame[check];
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i + 1 < kLength; ++i)
            if (i != check)
                sum = static_cast<std::uint8_t>(sum + (i < frame.size() ? frame[i] : behind[i - frame.size()]));
        const auto code = static_cast<std::uint8_t>(behind[kLength - 1 - frame.size()] - sum);
        if (code == correct || code == 0x7E || code == 0x7D) continue;
        frame[check] = code;
        return frame;
    }
    throw std::invalid_argument("no latitude gives a matching tm7e sum");
}

}  // namespace quorvex::test
