#include "chat/chat_room.hpp"

#include <mutex>
#include <unordered_map>

#include "json/codec.hpp"
#include "util/snapshot.hpp"

namespace quorvex::chat {

namespace {

// Readers (the relay of a device's talk) load a table without a lock; a
// writer builds the next table under the table's writer lock.
template <class Key, class Value>
struct SharedTable {
    std::mutex writer;
    util::Snapshot<std::unordered_map<Key, Value>> current;
};

SharedTable<std::uint16_t, ChatRoom>& room_table() {
    static auto* const table = new SharedTable<std::uint16_t, ChatRoom>;  // outlives every thread
    return *table;
}

SharedTable<std::uint64_t, std::uint16_t>& member_table() {
    static auto* const table = new SharedTable<std::uint64_t, std::uint16_t>;
    return *table;
}

}  // namespace

util::Result<ChatRoom> read_chat_room_json(std::string_view text) { return json::from_json<ChatRoom>(text); }

std::string write_chat_room_json(const ChatRoom& room) { return json::to_json(room); }

boost::asio::awaitable<std::vector<ChatRoom>> read_chat_rooms(redis::Store store) {
    auto hgetall = redis::redis_hgetall(store, std::string(kChatRoomsKey));
    auto pairs = co_await std::move(hgetall);
    std::vector<ChatRoom> rooms;
    if (!pairs) co_return rooms;
    rooms.reserve(pairs->size());
    // The field is not looked at: a room is known by the id inside its value.
    for (const auto& [field, value] : *pairs) {
        auto room = read_chat_room_json(value);
        if (room) rooms.push_back(std::move(*room));
    }
    co_return rooms;
}

boost::asio::awaitable<void> load_chat_rooms(redis::Store store) {
    auto read = read_chat_rooms(store);
    const std::vector<ChatRoom> rooms = co_await std::move(read);

    std::unordered_map<std::uint16_t, ChatRoom> by_id;
    for (const ChatRoom& room : rooms) by_id.insert_or_assign(room.id, room);
    {
        auto& table = room_table();
        std::lock_guard lock(table.writer);
        table.current.store(std::move(by_id));
    }
    // Never both locks at once.
    auto& members = member_table();
    std::lock_guard lock(members.writer);
    auto next = *members.current.load();
    for (const ChatRoom& room : rooms) {
        for (const std::uint64_t mac : room.members) next.insert_or_assign(mac, room.id);
    }
    members.current.store(std::move(next));
}

std::optional<ChatRoom> room_members(std::uint16_t id) {
    const auto table = room_table().current.load();
    auto found = table->find(id);
    if (found == table->end()) return std::nullopt;
    return found->second;
}

std::optional<std::uint16_t> member_room(std::uint64_t mac) {
    const auto table = member_table().current.load();
    auto found = table->find(mac);
    if (found == table->end()) return std::nullopt;
    return found->second;
}

}  // namespace quorvex::chat
