/*
 * Keeps chat room records in the store's `chat_rooms` hash and mirrors them in two in-memory
 * tables: rooms by number, and the room of each member device. Readers load an immutable snapshot
 * of a map with no lock. Every writer first awaits the store, then takes the single writer lock,
 * copies the current maps, edits the copies and stores them back. A store failure therefore
 * returns before memory is touched, and the lock is never held across a suspension.
 */
#include "chat/chat_room.hpp"

#include <mutex>
#include <unordered_map>

#include "json/codec.hpp"
#include "util/snapshot.hpp"

namespace quorvex::chat {

namespace {

// Readers (the talk commands) load a table without a lock, so a room update
// and a talk request can never wait on each other. Writers build the next
// tables under the one writer lock below, which no reader takes and which is
// never held across a wait.
template <class Key, class Value>
struct SharedTable {
    // Replaced whole on each change; a reader that has loaded the old map keeps it unchanged.
    util::Snapshot<std::unordered_map<Key, Value>> current;
};

// Both tables change under it, so two updates cannot leave room_members
// holding one version of a room and member_rooms another.
std::mutex& table_writer() {
    // Never destroyed, like the tables, so any thread can take it until the process ends.
    static auto* const mutex = new std::mutex;
    return *mutex;
}

SharedTable<std::uint16_t, ChatRoom>& room_table() {
    static auto* const table = new SharedTable<std::uint16_t, ChatRoom>;  // outlives every thread
    return *table;
}

SharedTable<std::uint64_t, std::uint16_t>& member_table() {
    static auto* const table = new SharedTable<std::uint64_t, std::uint16_t>;
    return *table;
}

}  // namespace

// Reading and writing go through the json codec described by Describe<ChatRoom>; keys other than
// id and members travel in `extra`.
util::Result<ChatRoom> read_chat_room_json(std::string_view text) { return json::from_json<ChatRoom>(text); }

std::string write_chat_room_json(const ChatRoom& room) { return json::to_json(room); }

boost::asio::awaitable<std::vector<ChatRoom>> read_chat_rooms(redis::Store store) {
    auto read = read_stored_chat_rooms(store);
    auto rooms = co_await std::move(read);
    // A store error is turned into an empty list, so the caller cannot tell a failed read from an
    // empty hash.
    if (!rooms) co_return std::vector<ChatRoom>{};
    co_return std::move(*rooms);
}

boost::asio::awaitable<util::Result<std::vector<ChatRoom>>> read_stored_chat_rooms(redis::Store store) {
    auto hgetall = redis::redis_hgetall(store, std::string(kChatRoomsKey));
    auto pairs = co_await std::move(hgetall);
    if (!pairs) co_return std::move(pairs).error();
    std::vector<ChatRoom> rooms;
    rooms.reserve(pairs->size());
    // The field is not looked at: a room is known by the id inside its value.
    for (const auto& [field, value] : *pairs) {
        auto room = read_chat_room_json(value);
        // A value that does not parse as a room is skipped without an error.
        if (room) rooms.push_back(std::move(*room));
    }
    co_return rooms;
}

boost::asio::awaitable<void> load_chat_rooms(redis::Store store) {
    auto read = read_chat_rooms(store);
    const std::vector<ChatRoom> rooms = co_await std::move(read);

    std::unordered_map<std::uint16_t, ChatRoom> by_id;
    // insert_or_assign lets a later record with the same id overwrite an earlier one.
    for (const ChatRoom& room : rooms) by_id.insert_or_assign(room.id, room);
    // The lock is taken only after the last co_await, so it is never held while the coroutine is
    // suspended.
    std::lock_guard lock(table_writer());
    room_table().current.store(std::move(by_id));
    auto& members = member_table();
    // Built on the current member map, not an empty one: entries that are already there stay
    // unless a stored room overwrites them.
    auto next = *members.current.load();
    for (const ChatRoom& room : rooms) {
        for (const std::uint64_t mac : room.members) next.insert_or_assign(mac, room.id);
    }
    members.current.store(std::move(next));
}

boost::asio::awaitable<util::Result<void>> save_chat_room(redis::Store store, ChatRoom room) {
    auto text = write_chat_room_json(room);
    auto hset = redis::redis_hset(store, std::string(kChatRoomsKey), room.id, std::move(text));
    auto stored = co_await std::move(hset);
    if (!stored) co_return stored;

    std::lock_guard lock(table_writer());
    // A private copy; readers keep seeing the previous map until the store below.
    auto rooms = *room_table().current.load();
    std::optional<ChatRoom> replaced;
    if (auto found = rooms.find(room.id); found != rooms.end()) replaced = std::move(found->second);
    rooms.insert_or_assign(room.id, room);
    room_table().current.store(std::move(rooms));

    auto members = *member_table().current.load();
    if (replaced) {
        for (const std::uint64_t mac : replaced->members) {
            auto entry = members.find(mac);
            // Example: room 3 changes from {A, B} to {B, C}. A's entry is erased only if it still
            // reads 3, so a device moved to room 5 keeps 5. B and C are then set to 3 below.
            if (entry != members.end() && entry->second == room.id) members.erase(entry);
        }
    }
    for (const std::uint64_t mac : room.members) members.insert_or_assign(mac, room.id);
    member_table().current.store(std::move(members));
    co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<std::optional<ChatRoom>>> read_chat_room(redis::Store store, std::uint16_t id) {
    auto hget = redis::redis_hget(store, std::string(kChatRoomsKey), id);
    auto value = co_await std::move(hget);
    if (!value) co_return std::move(value).error();
    std::optional<ChatRoom> room;
    if (*value) {
        auto read = read_chat_room_json(**value);
        if (read) room = std::move(*read);
    }
    co_return room;
}

boost::asio::awaitable<util::Result<void>> remove_chat_room(redis::Store store, std::uint16_t id) {
    auto hdel = redis::redis_hdel(store, std::string(kChatRoomsKey), id);
    auto deleted = co_await std::move(hdel);
    if (!deleted) co_return deleted;

    std::lock_guard lock(table_writer());
    auto rooms = *room_table().current.load();
    auto found = rooms.find(id);
    // A room absent from memory needs no further change, and success is still returned, since the
    // store delete succeeded.
    if (found == rooms.end()) co_return util::Result<void>{};
    const ChatRoom removed = std::move(found->second);
    rooms.erase(found);
    room_table().current.store(std::move(rooms));

    auto members = *member_table().current.load();
    for (const std::uint64_t mac : removed.members) {
        auto entry = members.find(mac);
        // As in save_chat_room, only entries that still name this room are erased.
        if (entry != members.end() && entry->second == id) members.erase(entry);
    }
    member_table().current.store(std::move(members));
    co_return util::Result<void>{};
}

std::optional<ChatRoom> room_members(std::uint16_t id) {
    const auto table = room_table().current.load();
    auto found = table->find(id);
    if (found == table->end()) return std::nullopt;
    // Returns a copy of the record, so the caller's view survives later table swaps.
    return found->second;
}

std::optional<std::uint16_t> member_room(std::uint64_t mac) {
    const auto table = member_table().current.load();
    auto found = table->find(mac);
    if (found == table->end()) return std::nullopt;
    return found->second;
}

// Taken under the writer lock so that a reset cannot interleave with a concurrent save or remove.
void reset_chat_rooms_for_tests() {
    std::lock_guard lock(table_writer());
    room_table().current.store(std::unordered_map<std::uint16_t, ChatRoom>{});
    member_table().current.store(std::unordered_map<std::uint64_t, std::uint16_t>{});
}

}  // namespace quorvex::chat
