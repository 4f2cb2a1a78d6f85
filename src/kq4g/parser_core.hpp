#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/structs.hpp"
#include "kq4g/frames.hpp"

// The 4G tracker stream without sockets: bytes in; position sources, replies,
// events, chat commands and assistance-data requests out. The TCP gateway
// (tcp/tracker_stream.hpp) dispatches what comes out; tests, the fuzzer and
// the benchmark drive this core directly. The frame cutter (kq4g/frames) finds
// the frames; this core acts on each whole frame.
namespace quorvex::kq4g {

// The buffer of one peer is the frame cutter's.
using StreamBuffer = FrameBuffer;

// A chat command for the chat rooms, with what they need of its frame.
struct ChatCommand {
    std::uint8_t cmd = 0;  // 9 talk request, 10 talk audio, 11 talk end, 12-14 listener reply
    std::uint8_t kind = 0;
    std::uint32_t addr = 0;
    // Command 10: the frame's payload, command byte first. Commands 12-14: the
    // first data byte. Otherwise empty.
    std::vector<std::uint8_t> payload;

    friend bool operator==(const ChatCommand&, const ChatCommand&) = default;
};

// A request for assistance data, answered from the stored blocks.
struct AgpsRequest {
    std::uint32_t addr = 0;
    std::uint8_t kind = 0;

    friend bool operator==(const AgpsRequest&, const AgpsRequest&) = default;
};

// What one read produced. `sources` stays empty (nothing) until a frame is cut;
// then it is a list, possibly empty, in the order the frames were cut.
struct StreamOutput {
    std::optional<std::vector<db::PositionSource>> sources;
    std::vector<std::vector<std::uint8_t>> replies;  // for the peer, in order
    std::vector<db::SendEventItem> events;
    std::vector<ChatCommand> chat;
    std::vector<AgpsRequest> agps;
};

// Appends `chunk` to `buffer`, cuts and handles every whole frame at its head.
// `peer` is the peer address text carried by events; `now` stamps location
// frames and time replies. An empty chunk leaves everything as it was.
StreamOutput feed_stream(StreamBuffer& buffer, std::span<const std::uint8_t> chunk, std::string_view peer,
                         std::chrono::system_clock::time_point now);

}  // namespace quorvex::kq4g
