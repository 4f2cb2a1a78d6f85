/*
 * Relays one talk's audio frames from a speaker to its listening devices. A transfer room is a
 * broadcast channel stored under its key in a process-wide table; forward_audio_frame and
 * end_transfer_room push items into it, and start_transfer_room subscribes one receiver per
 * listener before publishing the channel. Each listener's coroutine waits for an item and wraps it
 * in a tm7e frame through send_to_listener. send_to_listener parks a one-slot reply channel under
 * the peer's address and waits for the status byte that deliver_listener_reply hands over. The two
 * tables have separate locks, and no lock is held across a wait.
 */
#include "chat/chat_data_transfer.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "chat/chat_output.hpp"
#include "parsers/tm7e.hpp"
#include "util/unstranded.hpp"

namespace quorvex::chat {

namespace {

using Channel = util::Broadcast<RelayItem>;
using Receiver = util::BroadcastReceiver<RelayItem>;
// The one slot through which a listener's status byte reaches the send waiting for it.
using ReplySlot = asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint8_t)>;

// Completion token that returns errors in a tuple instead of throwing, so a timer or channel error
// becomes a plain value the waits below can test.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// First payload byte of each listener frame: open the player, carry one audio frame, close the
// player.
constexpr std::uint8_t kOpenPlayer = 0x0C;
constexpr std::uint8_t kAudioFrame = 0x0D;
constexpr std::uint8_t kClosePlayer = 0x0E;

// Printed on standard error whenever a listener's relay ends without a close.
constexpr std::string_view kIdleLine = "超时：5秒内未收到AMR帧，断开连接";

struct TransferKeyHash {
    std::size_t operator()(const TransferKey& key) const noexcept {
        // Loopback keys get a fixed value XORed into the hash, so chat room 3 and device 3 usually
        // land in different buckets; equality still tells them apart in any case.
        return std::hash<std::uint64_t>{}(key.number) ^ (key.loopback ? 0x9E3779B97F4A7C15ull : 0);
    }
};

struct TransferRooms {
    std::shared_mutex mutex;
    // Holds at most one channel per key; replacing a key's channel drops the table's reference to
    // the old one.
    std::unordered_map<TransferKey, std::shared_ptr<Channel>, TransferKeyHash> rooms;
};

TransferRooms& transfer_rooms() {
    // Never destroyed, so detached listener tasks that are still running while statics are torn
    // down never reach a destroyed table.
    static auto* const table = new TransferRooms;  // lives until the process ends
    return *table;
}

// One reply slot per listener connection, set by the send currently waiting on that peer.
struct PendingReplies {
    std::mutex mutex;
    std::unordered_map<PeerAddress, std::shared_ptr<ReplySlot>> slots;
};

PendingReplies& pending_replies() {
    static auto* const table = new PendingReplies;
    return *table;
}

// Waits for a status byte or `wait`, whichever comes first; nothing on the time-out.
asio::awaitable<std::optional<std::uint8_t>> next_status(ReplySlot& slot, std::chrono::milliseconds wait) {
    using namespace asio::experimental::awaitable_operators;
    // The timer and the receive race through `||`; the operator cancels whichever branch loses.
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto received = slot.async_receive(kUseTuple);
    auto expired = timer.async_wait(kUseTuple);
    auto first = co_await (std::move(received) || std::move(expired));
    // Index 1 means the timer fired first, so this wait timed out.
    if (first.index() != 0) co_return std::nullopt;
    auto [error, status] = std::get<0>(first);
    // An error here means the slot was closed or the receive was cancelled; it is treated like a
    // time-out.
    if (error) co_return std::nullopt;
    co_return status;
}

// The next item of the talk, the news that the receiver lagged or lost its
// channel, or nothing once `deadline` passed.
asio::awaitable<std::optional<util::RecvResult<RelayItem>>> next_item(Receiver& receiver,
                                                                      std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    // The executor is fetched once, and every timer in the loop is created on it.
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Items already queued are taken first, without waiting, and are returned even when the
        // deadline has passed.
        if (auto ready = receiver.try_receive()) co_return std::move(*ready);
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        asio::steady_timer timer(executor, deadline);
        auto rung = receiver.wait();
        auto expired = timer.async_wait(kUseTuple);
        // The result is discarded: a ring only means something may be ready. The loop then checks
        // try_receive and the deadline again. The deadline is absolute, so repeated wake-ups never
        // extend the wait.
        co_await (std::move(rung) || std::move(expired));
    }
}

// A deadline already in the past lets the timer complete at once.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto expired = timer.async_wait(kUseTuple);
    co_await std::move(expired);
}

}  // namespace

std::string address_text(const PeerAddress& peer) {
    const auto address = peer.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
    return fmt::format("{}:{}", address.to_string(), peer.port());
}

std::string listener_map_text(const ListenerMap& listeners) {
    std::string text = "{";
    for (const auto& [peer, device] : listeners) {
        // Only entries after the first get a separator, so the text reads "{a:1: 7, b:2: 9}" and
        // an empty map prints "{}".
        if (text.size() > 1) text += ", ";
        text += address_text(peer);
        text += ": ";
        text += std::to_string(device);
    }
    text += '}';
    return text;
}

bool relay_frame_fits(std::uint8_t kind, std::size_t frame_size) {
    // frame_size + 1 accounts for the 0x0D byte. For a non-broadcast kind the limit is 0xFFFF - 7
    // = 65528, so frames of up to 65527 bytes fit; for the gateway broadcast kind the limit is
    // 65526 bytes.
    const std::size_t overhead = kind == parsers::tm7e::kKindGatewayBroadcast ? 8 : 7;
    return frame_size + 1 <= 0xFFFF - overhead;
}

void create_transfer_room(const asio::any_io_executor& executor, TransferKey key, std::uint8_t kind,
                          ListenerMap listeners, RelayTimes times) {
    print_line(fmt::format("create chat data transfer room {} {} {}", key.number, kind, listener_map_text(listeners)));
    // A fresh channel of kTransferRoomItems items for each room. `listeners` lives until this call
    // returns, which covers the entry pointers start_transfer_room keeps.
    start_transfer_room(executor, key, std::make_shared<Channel>(kTransferRoomItems), listeners, kind, times);
}

void start_transfer_room(const asio::any_io_executor& executor, TransferKey key, std::shared_ptr<Channel> channel,
                         const ListenerMap& listeners, std::uint8_t kind, RelayTimes times) {
    // Subscribed before the room is reachable: every frame forwarded to it
    // reaches every listener.
    std::vector<std::pair<const ListenerMap::value_type*, Receiver>> receivers;
    receivers.reserve(listeners.size());
    // Each pointer refers to an entry of `listeners`, which must outlive this function. The tasks
    // receive copies of the address and device number when they are spawned.
    for (const auto& entry : listeners) receivers.emplace_back(&entry, channel->subscribe());

    std::shared_ptr<Channel> replaced;
    {
        auto& table = transfer_rooms();
        std::unique_lock lock(table.mutex);
        // operator[] adds an empty slot for a new key, so the exchange works both for a new room
        // and for a replaced one.
        auto& slot = table.rooms[key];
        replaced = std::exchange(slot, std::move(channel));
    }
    // Closing the previous room outside the lock: its listeners run out on their own.
    replaced.reset();

    // Each listener's task on a strand of its own (see transfer_to_listener).
    const auto runtime = util::unstranded(executor);
    for (auto& [entry, receiver] : receivers) {
        // make_strand over `runtime` gives each listener its own strand, so a slow device never
        // holds up another listener.
        asio::co_spawn(asio::make_strand(runtime),
                       transfer_to_listener(entry->first, entry->second, std::move(receiver), kind, times),
                       asio::detached);
    }
}

asio::awaitable<void> transfer_to_listener(PeerAddress peer, std::uint64_t device, Receiver receiver, std::uint8_t kind,
                                           RelayTimes times) {
    const std::vector<std::uint8_t> open{kOpenPlayer};
    // The opening frame goes through the same send, with retries and a status wait, as the audio
    // frames.
    auto opening = send_to_listener(open, peer, device, kind, times);
    auto opened = co_await std::move(opening);
    // A device that never confirms the opening gets no frames and no idle line; its receiver is
    // dropped with the task.
    if (!opened) co_return;

    for (;;) {
        // The idle window restarts after each item, so `times.idle` counts from the last frame,
        // not from the start of the talk.
        const auto deadline = std::chrono::steady_clock::now() + times.idle;
        auto waiting = next_item(receiver, deadline);
        auto item = co_await std::move(waiting);
        // No item before the deadline ends the relay with the idle line.
        if (!item) break;
        if (auto* relay = std::get_if<RelayItem>(&*item)) {
            // A null frame is the end of the talk, sent by end_transfer_room. The device gets
            // 0x0E, and the task returns without the idle line.
            if (!relay->frame) {
                const std::vector<std::uint8_t> close{kClosePlayer};
                auto closing = send_to_listener(close, peer, device, kind, times);
                (void)co_await std::move(closing);
                co_return;
            }
            // A frame too long to carry with 0x0D in front is not relayed.
            if (!relay_frame_fits(kind, relay->frame->size())) continue;
            // The payload is 0x0D followed by the frame as the speaker sent it.
            std::vector<std::uint8_t> payload;
            payload.reserve(relay->frame->size() + 1);
            payload.push_back(kAudioFrame);
            payload.insert(payload.end(), relay->frame->begin(), relay->frame->end());
            // A failed send does not end the relay; the next frame is still tried.
            auto sending = send_to_listener(std::move(payload), peer, device, kind, times);
            (void)co_await std::move(sending);
            continue;
        }
        // Lagged or closed: the receiver is not read again; the pass runs out.
        auto pass_end = sleep_until(deadline);
        // The relay waits out the rest of the idle window before printing the idle line, so a lag
        // or a closed channel ends the relay no sooner than an idle talk.
        co_await std::move(pass_end);
        break;
    }
    print_error_line(kIdleLine);
}

asio::awaitable<util::Result<void>> send_to_listener(std::vector<std::uint8_t> payload, PeerAddress peer,
                                                     std::uint64_t device, std::uint8_t kind, RelayTimes times) {
    // Printed for every frame sent, the opening and closing ones included.
    print_line("start transfer to " + address_text(peer));
    const auto executor = co_await asio::this_coro::executor;
    // Capacity 1: a second status byte waits in deliver_listener_reply until this send takes the
    // first.
    auto slot = std::make_shared<ReplySlot>(executor, 1);
    {
        auto& table = pending_replies();
        std::lock_guard lock(table.mutex);
        table.slots.insert_or_assign(peer, slot);  // a send still waiting on the old slot hears no more
    }
    // On return the slot closes, so a reply still being handed over is dropped,
    // and leaves the table unless a later send has replaced it there.
    struct Leave {
        // References to the locals above. Those locals were declared earlier, so they are
        // destroyed after Leave, and its destructor can still use them.
        const PeerAddress& peer;
        const std::shared_ptr<ReplySlot>& slot;
        ~Leave() {
            slot->close();
            auto& table = pending_replies();
            std::lock_guard lock(table.mutex);
            auto found = table.slots.find(peer);
            // The entry is erased only if it still holds this send's slot; a newer send on the
            // same peer keeps its own.
            if (found != table.slots.end() && found->second == slot) table.slots.erase(found);
        }
    } leave{peer, slot};

    // The frame is built once, and every retry writes exactly the same bytes.
    const auto frame = parsers::tm7e::generate_tm7e(kind, static_cast<std::uint32_t>(device), payload);
    mac_table::write_to_tcp_client(peer, frame);
    // Three attempts in all. The first write plus two resends: each time-out decrements the count,
    // and the third time-out (count 0) returns "Timeout" instead of writing again.
    int attempts_left = 3;
    for (;;) {
        auto waiting = next_status(*slot, times.answer);
        const std::optional<std::uint8_t> status = co_await std::move(waiting);
        if (!status) {
            if (--attempts_left == 0) co_return util::make_error("Timeout");
            mac_table::write_to_tcp_client(peer, frame);
            continue;
        }
        switch (*status) {
        case 1: co_return util::Result<void>{};
        case 2: {
            // The device asked for time: the frame is not written again and
            // the pause is not an attempt.
            auto pause = sleep_until(std::chrono::steady_clock::now() + times.answer);
            // While the device keeps answering 2, the send keeps pausing and waiting with its
            // attempt count unchanged.
            co_await std::move(pause);
            continue;
        }
        // Any status other than 1 or 2 ends the send with an error; the frame is not written
        // again.
        case 3: co_return util::make_error("Failed to open media player");
        default: co_return util::make_error("Invalid response");
        }
    }
}

asio::awaitable<void> deliver_listener_reply(PeerAddress peer, std::uint8_t status) {
    // The shared_ptr is copied under the lock, so the slot stays alive even if the send erases its
    // entry meanwhile.
    std::shared_ptr<ReplySlot> slot;
    {
        auto& table = pending_replies();
        std::lock_guard lock(table.mutex);
        auto found = table.slots.find(peer);
        // No send is waiting on this peer, so the status byte is dropped.
        if (found == table.slots.end()) co_return;
        slot = found->second;
    }
    // Waited for outside the table's lock; a closed slot drops the byte.
    auto handing = slot->async_send(boost::system::error_code{}, status, kUseTuple);
    (void)co_await std::move(handing);
}

void forward_audio_frame(TransferKey key, std::vector<std::uint8_t> frame) {
    auto& table = transfer_rooms();
    std::shared_lock lock(table.mutex);
    auto found = table.rooms.find(key);
    if (found == table.rooms.end()) return;
    // The frame is moved into one shared buffer that every subscriber's item points to; the shared
    // lock lets several speakers forward at once.
    found->second->send(RelayItem{std::make_shared<const std::vector<std::uint8_t>>(std::move(frame))});
}

void end_transfer_room(TransferKey key) {
    auto& table = transfer_rooms();
    std::shared_lock lock(table.mutex);
    auto found = table.rooms.find(key);
    if (found == table.rooms.end()) return;
    // A default RelayItem has a null frame, which every listener reads as the end of the talk. The
    // table entry stays until a later room takes the key.
    found->second->send(RelayItem{});
}

}  // namespace quorvex::chat
