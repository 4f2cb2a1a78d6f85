#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mac_table/tcp_writers.hpp"
#include "util/broadcast.hpp"
#include "util/result.hpp"

// The relay of a talk: a transfer room is a broadcast channel of the speaker's
// audio frames with one task per listening device, which opens the device's
// media player, hands it each frame and waits for its answer before the next
// (stop and wait), and closes the player at the end of the talk.
namespace quorvex::chat {

namespace asio = boost::asio;
using PeerAddress = mac_table::PeerAddress;

// The key of a transfer room. A chat room's talk and a device's own loopback
// room are kept apart: both numbers are 16-bit on the wire, and device 3
// asking alone must not take over the transfer room of chat room 3.
struct TransferKey {
    std::uint64_t number = 0;
    bool loopback = false;
    bool operator==(const TransferKey&) const = default;
};

inline TransferKey room_key(std::uint16_t room) { return {room, false}; }
inline TransferKey loopback_key(std::uint64_t mac) { return {mac, true}; }

// One item of a transfer room: an audio frame as the speaker sent it (the
// payload of its command 10, 0x0A first), or, when null, the end of the talk.
struct RelayItem {
    std::shared_ptr<const std::vector<std::uint8_t>> frame;
};

inline constexpr std::size_t kTransferRoomItems = 128;

// Who hears a talk: each listening connection and its device number.
using ListenerMap = std::map<PeerAddress, std::uint64_t>;

// The waits of the relay. Production always runs with these values; tests of
// the relay alone shorten them.
struct RelayTimes {
    std::chrono::milliseconds answer{1000};  // for a listener's status byte, and the pause on "wait"
    std::chrono::milliseconds idle{5000};    // for the next item of the talk
};

// The one-line texts of the printed lines.
std::string address_text(const PeerAddress& peer);
std::string listener_map_text(const ListenerMap& listeners);

// Prints "create chat data transfer room {key} {kind} {listeners}" and starts
// the room: it is in place, with every listener subscribed, when this returns,
// so frames forwarded right after a grant reach every listener.
void create_transfer_room(const asio::any_io_executor& executor, TransferKey key, std::uint8_t kind,
                          ListenerMap listeners, RelayTimes times = {});

// Puts a new channel under `key` (the room it replaces closes: its listeners
// finish what is queued and then run out) and starts one relay task per listener.
void start_transfer_room(const asio::any_io_executor& executor, TransferKey key,
                         std::shared_ptr<util::Broadcast<RelayItem>> channel, const ListenerMap& listeners,
                         std::uint8_t kind, RelayTimes times = {});

// The relay task of one listener: 0x0C, then 0x0D and each frame, then 0x0E at
// the end. An idle pass (no item for `times.idle`, or a receiver that lagged or
// lost its channel) ends it with the time-out line on standard error and no 0x0E.
//
// It and send_to_listener must run on a strand. Their waits race a reply or a
// frame against a timer with `||`, whose Boost 1.81 form passes cancellation
// between the two branches and the waiting coroutine without a lock: on a plain
// multi-threaded executor a branch can end the wait on another thread while the
// thread that started it is still setting it up (and, when the coroutine is
// itself cancellable, writes into its cancellation state after it was freed).
asio::awaitable<void> transfer_to_listener(PeerAddress peer, std::uint64_t device,
                                           util::BroadcastReceiver<RelayItem> receiver, std::uint8_t kind,
                                           RelayTimes times = {});

// Writes one relay frame to a listener, up to three times `times.answer`
// apart, and waits for its status byte: 1 success; 2 wait longer; 3 "Failed
// to open media player"; other "Invalid response"; none "Timeout".
asio::awaitable<util::Result<void>> send_to_listener(std::vector<std::uint8_t> payload, PeerAddress peer,
                                                     std::uint64_t device, std::uint8_t kind, RelayTimes times = {});

// A listener's status byte for the send waiting on `peer`; dropped when none
// waits. Waits while the send's one slot is full.
asio::awaitable<void> deliver_listener_reply(PeerAddress peer, std::uint8_t status);

// Puts an audio frame into the transfer room of `key`; dropped when there is
// none or it has no listener left.
void forward_audio_frame(TransferKey key, std::vector<std::uint8_t> frame);

// Puts the end of the talk into the transfer room of `key`, if any.
void end_transfer_room(TransferKey key);

// Whether a listener frame can carry `frame` (0x0D in front) in the 16-bit
// length of a frame of `kind`.
bool relay_frame_fits(std::uint8_t kind, std::size_t frame_size);

}  // namespace quorvex::chat
