/*
 * Handles the talk commands of each device connection. queue_chat_command puts every command in
 * its connection's queue and starts one runner coroutine per connection, so that connection's
 * commands run one at a time in arrival order. A talk request maps the device to its room, takes
 * the room's time-limited floor, looks up the other members' connections and opens a transfer room
 * for them before granting. Audio and end commands are acknowledged and forwarded into that room,
 * or into the device's loopback room. Any other command with a payload carries a listener's status
 * byte to a waiting send.
 */
#include "chat/talk_control.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "chat/chat_output.hpp"
#include "chat/chat_room.hpp"
#include "mac_table/mac_connections.hpp"
#include "parsers/tm7e.hpp"

namespace quorvex::chat {

namespace {

// Command numbers of the talk protocol; each acknowledgement echoes the same number as its first
// payload byte.
constexpr std::uint8_t kTalkRequest = 9;
constexpr std::uint8_t kTalkAudio = 10;
constexpr std::uint8_t kTalkEnd = 11;

struct TalkLocks {
    std::mutex mutex;
    // One grant time per room, written when the floor is taken and erased when the talk ends.
    std::unordered_map<std::uint16_t, std::int64_t> granted_at;  // ms since the Unix epoch
};

TalkLocks& talk_locks() {
    static auto* const table = new TalkLocks;  // lives until the process ends
    return *table;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Checks the room's floor and takes it in one step: two requests for one room
// are never both granted.
bool take_floor(std::uint16_t room) {
    auto& locks = talk_locks();
    const std::int64_t now = now_ms();
    std::lock_guard lock(locks.mutex);
    auto found = locks.granted_at.find(room);
    // A grant younger than kTalkLockMs blocks the request. An older one is taken over, so a talk
    // that never sent its end frees the floor after that time.
    if (found != locks.granted_at.end() && now - found->second < kTalkLockMs) return false;
    locks.granted_at.insert_or_assign(room, now);
    return true;
}

// Called only for chat rooms; loopback talks take no floor.
void free_floor(std::uint16_t room) {
    auto& locks = talk_locks();
    std::lock_guard lock(locks.mutex);
    locks.granted_at.erase(room);
}

void reply(const PeerAddress& peer, std::uint64_t member, std::uint8_t kind, std::vector<std::uint8_t> payload) {
    // The device number is cast to 32 bits for the tm7e frame.
    mac_table::write_to_tcp_client(peer,
                                   parsers::tm7e::generate_tm7e(kind, static_cast<std::uint32_t>(member), payload));
}

// The refusal leaves before the loopback room's opening frame, so the device
// reads them in that order. Its audio cannot reach the room early: the
// connection's next command waits for this one to finish.
void refuse(const asio::any_io_executor& executor, const PeerAddress& peer, std::uint64_t member, std::uint8_t kind) {
    reply(peer, member, kind, {kTalkRequest, 0x00});
    // The refused device is the only listener of its loopback room, so its audio that follows
    // comes back to it alone.
    create_transfer_room(executor, loopback_key(member), kind, ListenerMap{{peer, member}});
}

// Each connection's commands waiting for their turn. A connection has a runner
// task while it has commands; the entry goes with the last of them.
struct PeerQueue {
    // Commands not yet handled, in arrival order.
    std::deque<kq4g::ChatCommand> waiting;
};

struct PeerQueues {
    std::mutex mutex;
    std::unordered_map<PeerAddress, PeerQueue> peers;
};

PeerQueues& peer_queues() {
    static auto* const table = new PeerQueues;
    return *table;
}

std::optional<kq4g::ChatCommand> next_command(const PeerAddress& peer) {
    auto& queues = peer_queues();
    std::lock_guard lock(queues.mutex);
    auto found = queues.peers.find(peer);
    if (found == queues.peers.end()) return std::nullopt;
    if (found->second.waiting.empty()) {
        // The entry is erased here, under the lock, when the queue is empty. A command pushed
        // later creates a new entry and starts a new runner, so no command is left without one.
        queues.peers.erase(found);
        return std::nullopt;
    }
    auto command = std::move(found->second.waiting.front());
    found->second.waiting.pop_front();
    return command;
}

asio::awaitable<void> handle_chat_command(ChatContext context, PeerAddress peer, kq4g::ChatCommand command) {
    // The command's address is used as the sending device's number.
    const std::uint64_t member = command.addr;
    switch (command.cmd) {
    case kTalkRequest: {
        auto request = handle_talk_request(context.store, peer, member, command.kind);
        co_await std::move(request);
        break;
    }
    case kTalkAudio: handle_talk_audio(std::move(command.payload), peer, member, command.kind); break;
    case kTalkEnd: handle_talk_end(peer, member, command.kind); break;
    default:
        // A command with no payload has no status byte to deliver and is ignored.
        if (!command.payload.empty()) {
            auto delivery = deliver_listener_reply(peer, command.payload.front());
            co_await std::move(delivery);
        }
        break;
    }
}

asio::awaitable<void> run_peer_commands(ChatContext context, PeerAddress peer) {
    // Runs until next_command finds the queue empty and erases the entry.
    while (auto command = next_command(peer)) {
        try {
            auto handling = handle_chat_command(context, peer, std::move(*command));
            co_await std::move(handling);
        } catch (const std::exception&) {
            // One failed command must not stall the connection's later ones.
        }
    }
}

}  // namespace

void queue_chat_command(const ChatContext& context, const PeerAddress& peer, kq4g::ChatCommand command) {
    bool start = false;
    {
        auto& queues = peer_queues();
        std::lock_guard lock(queues.mutex);
        auto [entry, created] = queues.peers.try_emplace(peer);
        entry->second.waiting.push_back(std::move(command));
        // A runner starts only when the entry is new; an existing entry already has a runner that
        // will reach this command.
        start = created;
    }
    // Spawned after the lock is released; the runner's first next_command takes that lock itself.
    if (start) asio::co_spawn(context.executor, run_peer_commands(context, peer), asio::detached);
}

asio::awaitable<void> handle_talk_request(redis::Store store, PeerAddress peer, std::uint64_t member,
                                          std::uint8_t kind) {
    const auto executor = co_await asio::this_coro::executor;
    const std::optional<std::uint16_t> room = member_room(member);
    // A device in no room, or a room whose floor is still held, is refused the same way.
    if (!room || !take_floor(*room)) {
        refuse(executor, peer, member, kind);
        co_return;
    }
    // A set drops the repeats a room record may hold; the speaker is then removed, since it does
    // not listen to itself.
    std::set<std::uint64_t> members;
    if (auto record = room_members(*room)) members.insert(record->members.begin(), record->members.end());
    members.erase(member);
    print_line("members " + member_set_text(members));

    // Asked even for no one: the store refuses a lookup that names no device,
    // so a member alone in its room is refused.
    auto lookup = mac_table::get_mac_connections(store, std::vector<std::uint64_t>(members.begin(), members.end()));
    auto records = co_await std::move(lookup);
    // When the lookup fails the device is refused, and the floor taken above is not released here.
    if (!records) {
        refuse(executor, peer, member, kind);
        co_return;
    }
    print_line("mcs " + records_text(*records));
    // The room is in place before the grant leaves, so audio the speaker sends after reading the
    // grant reaches every listener.
    create_transfer_room(executor, room_key(*room), kind, collect_listeners(*records, members));
    reply(peer, member, kind, {kTalkRequest, 0x01});
}

void handle_talk_audio(std::vector<std::uint8_t> payload, const PeerAddress& peer, std::uint64_t member,
                       std::uint8_t kind) {
    // Each audio frame is acknowledged before it is forwarded, whether or not a room exists for
    // it.
    reply(peer, member, kind, {kTalkAudio});
    const auto room = member_room(member);
    // The device's current room decides the key; a device in no room feeds its loopback room.
    forward_audio_frame(room ? room_key(*room) : loopback_key(member), std::move(payload));
}

void handle_talk_end(const PeerAddress& peer, std::uint64_t member, std::uint8_t kind) {
    reply(peer, member, kind, {kTalkEnd});
    if (const auto room = member_room(member)) {
        end_transfer_room(room_key(*room));
        // The floor is freed right away, so another member can take it before kTalkLockMs runs
        // out.
        free_floor(*room);
    } else {
        end_transfer_room(loopback_key(member));
    }
}

ListenerMap collect_listeners(const std::vector<mac_table::MacConnection>& records,
                              const std::set<std::uint64_t>& members) {
    ListenerMap listeners;
    for (const auto& record : records) {
        // Only TCP connections of devices in the member set become listeners.
        if (record.protocol != mac_table::kProtocolTcp || !members.contains(record.mac)) continue;
        auto peer = mac_table::parse_socket_address(record.addr);
        // A record whose address does not parse is skipped.
        if (!peer) continue;
        // Two records with the same address keep the later device number.
        listeners.insert_or_assign(*peer, record.mac);
    }
    return listeners;
}

// Example: {4, 7} prints as "{4, 7}", and an empty set as "{}".
std::string member_set_text(const std::set<std::uint64_t>& members) {
    std::string text = "{";
    for (const std::uint64_t mac : members) {
        if (text.size() > 1) text += ", ";
        text += std::to_string(mac);
    }
    text += '}';
    return text;
}

std::string records_text(const std::vector<mac_table::MacConnection>& records) {
    std::string text = "[";
    for (const auto& record : records) {
        if (text.size() > 1) text += ", ";
        // Each record is printed with the connection table's own debug text, comma-separated
        // inside brackets.
        text += mac_table::debug_text(record);
    }
    text += ']';
    return text;
}

void reset_talk_floors_for_tests() {
    auto& locks = talk_locks();
    std::lock_guard lock(locks.mutex);
    // Clears every grant under the floor lock, so the next request for any room is granted.
    locks.granted_at.clear();
}

}  // namespace quorvex::chat
