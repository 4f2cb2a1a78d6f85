#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "chat/chat_data_transfer.hpp"
#include "kq4g/parser_core.hpp"
#include "mac_table/mac_connection.hpp"
#include "redis/ops.hpp"

// Push-to-talk: a tracker asks for the floor (command 9), streams its audio
// (10) and ends its turn (11); the devices it talks to answer the relay with
// status bytes (12, 13, 14). Every failure here is silent: the devices learn
// the outcome from the replies, operators from the printed lines.
namespace quorvex::chat {

// Where the talk commands of a connection run: the store of the connection
// records, and the executor of their tasks.
struct ChatContext {
    redis::Store store;
    asio::any_io_executor executor;
};

// A room is busy this long after its last grant, unless a member ends the talk.
inline constexpr std::int64_t kTalkLockMs = 5000;

// Frees the floor of every room, as the process started. Only tests call it,
// between cases; the server keeps the floors for its life.
void reset_talk_floors_for_tests();

// Takes a chat command of the connection of `peer`. The commands of one
// connection are handled one after another in arrival order, so audio frames
// enter the room in the order spoken and an end never overtakes them;
// connections do not wait for each other.
void queue_chat_command(const ChatContext& context, const PeerAddress& peer, kq4g::ChatCommand command);

// Command 9: grants the floor of the member's room (0x09 0x01) with a transfer
// room to the other members' TCP connections, or refuses it (0x09 0x00) with a
// loopback transfer room to the requester alone.
asio::awaitable<void> handle_talk_request(redis::Store store, PeerAddress peer, std::uint64_t member,
                                          std::uint8_t kind);

// Command 10: answers 0x0A and forwards the frame to the member's room, or to
// its loopback room when it has none.
void handle_talk_audio(std::vector<std::uint8_t> payload, const PeerAddress& peer, std::uint64_t member,
                       std::uint8_t kind);

// Command 11: answers 0x0B, ends the talk of the member's room (or loopback
// room) and frees the room's floor.
void handle_talk_end(const PeerAddress& peer, std::uint64_t member, std::uint8_t kind);

// The listeners of a talk: the TCP records of the members that parse as a
// socket address, a later record of one address replacing an earlier one.
ListenerMap collect_listeners(const std::vector<mac_table::MacConnection>& records,
                              const std::set<std::uint64_t>& members);

// "{1, 2}", the debug text of a member set.
std::string member_set_text(const std::set<std::uint64_t>& members);

// "[MacConnection { … }, …]", the debug text of the records found.
std::string records_text(const std::vector<mac_table::MacConnection>& records);

}  // namespace quorvex::chat
