/*
 * Maps keys and commands to one of the cluster's kSlotCount slots. A CRC-16/XMODEM of the key, or
 * of its first non-empty braced part, taken modulo kSlotCount gives the slot. command_slot picks
 * the key argument from the command name, matched without regard to case, and returns nothing for
 * commands that any node may answer.
 */
#include "redis/client/slot.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace quorvex::redis {

namespace {

// Table for byte-wise CRC: each entry is one byte placed in the high half and run through eight
// bit steps, each shifting left and xoring in the generator when the top bit falls out.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint16_t crc = static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        table[byte] = crc;
    }
    return table;
}

constexpr auto kCrcTable = make_crc_table();

// The word is upper-cased byte by byte before comparing, so "evalsha" and "EvalSha" both match
// "EVALSHA".
bool name_is(std::string_view word, std::string_view upper) {
    return word.size() == upper.size() && std::equal(word.begin(), word.end(), upper.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

std::uint16_t crc16_xmodem(std::string_view bytes) {
    std::uint16_t crc = 0;
    for (const char c : bytes) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ static_cast<unsigned char>(c)) & 0xff]);
    }
    return crc;
}

// Only the first '{' and the first '}' after it count. "{user1}.a" and "{user1}.b" both hash
// "user1", and "a{b}{c}" hashes "b". "{}x" and "x{y" hash the whole key.
std::uint16_t key_slot(std::string_view key) {
    const auto open = key.find('{');
    if (open != std::string_view::npos) {
        const auto close = key.find('}', open + 1);
        if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
    }
    return crc16_xmodem(key) % kSlotCount;
}

std::optional<std::uint16_t> command_slot(const Command& command) {
    if (command.size() < 2) return std::nullopt;
    const std::string& name = command[0];
    // Scripts name their keys after the key count.
    if (name_is(name, "EVAL") || name_is(name, "EVALSHA") || name_is(name, "FCALL")) {
        // "EVALSHA digest 0" names no key and may go to any node; "EVAL body 2 k1 k2" goes to the
        // slot of k1.
        if (command.size() < 4 || command[2] == "0") return std::nullopt;
        return key_slot(command[3]);
    }
    static constexpr std::string_view keyless[] = {
        "PING",     "ECHO",      "INFO",      "CLUSTER",    "COMMAND",     "CONFIG",       "CLIENT",
        "HELLO",    "AUTH",      "SELECT",    "SCRIPT",     "FUNCTION",    "FLUSHALL",     "FLUSHDB",
        "DBSIZE",   "TIME",      "SUBSCRIBE", "PSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE", "ASKING",
        "READONLY", "READWRITE", "MULTI",     "EXEC",       "DISCARD",     "WAIT",         "ACL",
        "MEMORY",   "LATENCY",   "SLOWLOG",   "DEBUG",      "MONITOR",     "SAVE",         "BGSAVE",
        "LASTSAVE", "ROLE",      "SWAPDB",    "PUBSUB",     "RANDOMKEY",   "SCAN",         "KEYS",
    };
    for (const auto word : keyless) {
        if (name_is(name, word)) return std::nullopt;
    }
    // Everything else names its (first) key right after the command name; a
    // channel of PUBLISH counts as a key, which spreads publishing over the nodes.
    return key_slot(command[1]);
}

}  // namespace quorvex::redis
