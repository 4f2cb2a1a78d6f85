#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "db/structs.hpp"
#include "redis/ops.hpp"

// tcp_writers: the open TCP device connections of this process, by peer
// address, through which replies, operators' messages and chat audio reach a
// device. Each connection has a bounded queue of whole messages, written on the
// connection's executor at once while the socket takes them and by a write task
// once it does not, so no caller ever waits for a slow device and no table lock
// is held while bytes are written.
namespace quorvex::mac_table {

namespace asio = boost::asio;

using PeerAddress = asio::ip::tcp::endpoint;

// Messages a connection may have waiting before further ones are dropped.
inline constexpr std::size_t kOutboundQueueMessages = 64;

class TcpWriter;

// Registers a connected socket under its peer address, replacing any entry of
// that address; its messages are written on the socket's executor. When the
// connection also reads from the socket, that executor must be a strand so
// that the read and the writes never run at the same time. The connection
// keeps the handle and hands it to remove_tcp_writer when it ends.
std::shared_ptr<TcpWriter> register_tcp_writer(const PeerAddress& peer, std::shared_ptr<asio::ip::tcp::socket> socket,
                                               std::size_t queue_capacity = kOutboundQueueMessages);

// Ends `writer`: messages still queued are dropped and a write under way is
// cancelled. Removes the table's entry of `peer` only while it is still
// `writer`, so a later connection from the same address keeps its own.
void remove_tcp_writer(const PeerAddress& peer, const std::shared_ptr<TcpWriter>& writer);

// The writer registered under `peer`, if any.
std::shared_ptr<TcpWriter> find_tcp_writer(const PeerAddress& peer);

class TcpWriter {
public:
    // Queues the whole message for the writer task. False when it is not
    // queued: the queue is full (the message is dropped; the first drop of an
    // episode is logged, and the episode's counts once the queue has stayed
    // below its bound for a second or the connection ends) or the connection ended or
    // broke (dropped silently).
    bool enqueue(std::vector<std::uint8_t> bytes);

    // On the socket's executor only, around the cutting of one chunk: the
    // replies queued meanwhile leave together, in one write, at the release.
    void hold();
    void release();

    const PeerAddress& peer() const;

    struct State;
    explicit TcpWriter(std::shared_ptr<State> state);

private:
    friend void remove_tcp_writer(const PeerAddress&, const std::shared_ptr<TcpWriter>&);
    void close();
    std::shared_ptr<State> state_;
};

// `hook` runs inside the first drop of each episode of any writer, with the
// writer's peer, once the drop has found the connection open and before the
// episode is marked open, where a close() on another thread may land. It runs
// holding the lock of that writer's drops: it may end the writer, whose
// close() then finds no episode open and so does not take that lock, but it
// may not drop again. An empty hook removes it; the test that sets one
// removes it again.
void set_first_drop_hook_for_tests(std::function<void(const PeerAddress&)> hook);

// Fire and forget: queues the whole of `bytes` for the open TCP connection of
// `peer`; nothing when there is none.
void send_to_tcp_client(const PeerAddress& peer, std::vector<std::uint8_t> bytes);

// The same, telling whether the message was queued.
bool write_to_tcp_client(const PeerAddress& peer, std::vector<std::uint8_t> bytes);

// Operators' messages by device number: one lookup of all the devices'
// connection records, then each item queued on the connection of this process
// whose peer address its device's record names. The k-th record of a device
// carries the k-th item for that device, so two items for one device both go
// out, in order. A failed lookup is told in one line; a device without a record
// or a connection here simply gets nothing.
asio::awaitable<void> send_message_to_macs(redis::Store store, std::vector<db::SendMessageItem> items);

// "1.2.3.4:80" or "[::1]:80"; anything else gives nothing.
std::optional<PeerAddress> parse_socket_address(std::string_view text);

}  // namespace quorvex::mac_table
