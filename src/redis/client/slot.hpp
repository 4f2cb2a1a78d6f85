#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "redis/client/resp.hpp"

// Which of the 16384 slots of a Redis cluster a key belongs to.
namespace quorvex::redis {

inline constexpr std::uint16_t kSlotCount = 16384;

// CRC-16/XMODEM, the cluster's key hash.
std::uint16_t crc16_xmodem(std::string_view bytes);

// The slot of a key: only the part inside the first "{...}" counts when it is
// not empty, so that related keys can be kept on one node.
std::uint16_t key_slot(std::string_view key);

// The slot a command must go to, or nothing when any node may answer it
// (commands without a key).
std::optional<std::uint16_t> command_slot(const Command& command);

}  // namespace quorvex::redis
