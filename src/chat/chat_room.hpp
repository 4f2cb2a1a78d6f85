#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"

// Chat rooms: numbered groups of trackers, kept in the hash `chat_rooms` and
// mirrored in two in-memory tables so that a device's talk can be routed
// without asking the store.
namespace quorvex::chat {

inline constexpr std::string_view kChatRoomsKey = "chat_rooms";

struct ChatRoom {
    std::uint16_t id = 0;
    std::vector<std::uint64_t> members;               // in the order given; repeats stay
    nlohmann::json extra = nlohmann::json::object();  // other keys, kept as read
    bool operator==(const ChatRoom&) const = default;
};

util::Result<ChatRoom> read_chat_room_json(std::string_view json);
std::string write_chat_room_json(const ChatRoom& room);

// Stores `room` in its field of `chat_rooms`, then puts it in room_members
// and maps each member to it. Members of the record it replaces that are no
// longer listed lose their entry, but only where the entry still names this
// room: a device since moved to another room keeps that room. On a store
// failure nothing changes in memory.
boost::asio::awaitable<util::Result<void>> save_chat_room(redis::Store store, ChatRoom room);

// The stored room `id`; nothing when the field is absent or does not read as a
// room; an error when the store fails.
boost::asio::awaitable<util::Result<std::optional<ChatRoom>>> read_chat_room(redis::Store store, std::uint16_t id);

// Every stored room that reads, in the order of the hash reply; an error when
// the store fails.
boost::asio::awaitable<util::Result<std::vector<ChatRoom>>> read_stored_chat_rooms(redis::Store store);

// The same with a store failure read as no rooms. Never logs.
boost::asio::awaitable<std::vector<ChatRoom>> read_chat_rooms(redis::Store store);

// Deletes the field of room `id` (absent or not), then takes the room out of
// room_members and drops its members' entries that still name it. On a store
// failure nothing changes in memory.
boost::asio::awaitable<util::Result<void>> remove_chat_room(redis::Store store, std::uint16_t id);

// At start: room_members becomes exactly the stored rooms (a later room of the
// same number wins), and each member of each room is mapped to that room
// (a member of two rooms ends in the later one).
boost::asio::awaitable<void> load_chat_rooms(redis::Store store);

// room_members: the room of a number, if the table holds it.
std::optional<ChatRoom> room_members(std::uint16_t id);
// member_rooms: the room a device belongs to, if any.
std::optional<std::uint16_t> member_room(std::uint64_t mac);

// Empties room_members and member_rooms, as the process started. Only tests
// call it, between cases; the server loads the tables at start and keeps them.
void reset_chat_rooms_for_tests();

}  // namespace quorvex::chat

namespace quorvex::json {

template <>
struct Describe<chat::ChatRoom> {
    static constexpr std::string_view name = "ChatRoom";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"id", &chat::ChatRoom::id},
        Field{"members", &chat::ChatRoom::members},
    };
    static constexpr auto extra = &chat::ChatRoom::extra;
};

}  // namespace quorvex::json
