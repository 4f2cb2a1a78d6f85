#include "chat/chat_room.hpp"

#include <shared_mutex>
#include <unordered_map>

#include "json/codec.hpp"

namespace quorvex::chat {

namespace {

template <class Key, class Value>
struct LockedTable {
    std::shared_mutex mutex;
    std::unordered_map<Key, Value> entries;
};

LockedTable<std::uint16_t, ChatRoom>& room_table() {
    static auto* const table = new LockedTable<std::uint16_t, ChatRoom>;  // lives until the process ends
    return *table;
}

LockedTable<std::uint64_t, std::uint16_t>& member_table() {
    static auto* const table = new LockedTable<std::uint64_t, std::uint16_t>;
    return *table;
}

}  // namespace

util::Result<ChatRoom> read_chat_room_json(std::string_view text) { return json::from_json<ChatRoom>(text); }

std::string write_chat_room_json(const ChatRoom& room) { return json::to_json(room); }

boost::asio::awaitable<std::vector<ChatRoom>> read_chat_rooms() {
    auto read = read_chat_rooms(redis::process_store());
    co_return co_await std::move(read);
}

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

boost::asio::awaitable<void> load_chat_rooms() {
    auto load = load_chat_rooms(redis::process_store());
    co_await std::move(load);
}

boost::asio::awaitable<void> load_chat_rooms(redis::Store store) {
    auto read = read_chat_rooms(store);
    const std::vector<ChatRoom> rooms = co_await std::move(read);

    std::unordered_map<std::uint16_t, ChatRoom> by_id;
    for (const ChatRoom& room : rooms) by_id.insert_or_assign(room.id, room);
    {
        auto& table = room_table();
        std::unique_lock lock(table.mutex);
        table.entries = std::move(by_id);
    }
    // Never both locks at once.
    auto& members = member_table();
    std::unique_lock lock(members.mutex);
    for (const ChatRoom& room : rooms) {
        for (const std::uint64_t mac : room.members) members.entries.insert_or_assign(mac, room.id);
    }
}

std::optional<ChatRoom> room_members(std::uint16_t id) {
    auto& table = room_table();
    std::shared_lock lock(table.mutex);
    auto found = table.entries.find(id);
    if (found == table.entries.end()) return std::nullopt;
    return found->second;
}

std::optional<std::uint16_t> member_room(std::uint64_t mac) {
    auto& table = member_table();
    std::shared_lock lock(table.mutex);
    auto found = table.entries.find(mac);
    if (found == table.entries.end()) return std::nullopt;
    return found->second;
}

}  // namespace quorvex::chat
