#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "redis/client/policy.hpp"
#include "redis/client/resp.hpp"
#include "redis/client/url.hpp"
#include "util/result.hpp"

// One multiplexed connection to one Redis server. Any number of tasks send
// commands on it at once: a writer batches whatever is queued into one write,
// a reader hands the replies back in order. The link re-establishes itself by
// its reconnection rule; a command already written when the link breaks fails
// and is never sent twice, a command not yet written waits for the next link.
namespace quorvex::redis {

namespace asio = boost::asio;

class PushQueue;
struct LinkRequest;

struct Auth {
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool operator==(const Auth&) const = default;
};

enum class Reconnect : std::uint8_t {
    forever,  // single server: 1 s, then the previous wait times the factor, up to 60 s, each plus jitter
    never,    // a cluster node: one attempt; a lost link stays closed and the cluster makes a new one
    rotate,   // a cluster's subscribing link: the next node each time, waits within the cluster retry bounds
};

struct LinkOptions {
    Endpoint endpoint;
    std::function<Endpoint()> next_endpoint;  // Reconnect::rotate
    Auth auth;
    std::int64_t db = 0;
    Protocol protocol = Protocol::resp2;
    Reconnect reconnect = Reconnect::forever;
    std::uint64_t reconnect_factor = 100;
    ClusterRetry rotate_waits = kPubSubClusterRetry;
    std::shared_ptr<PushQueue> pushes;  // without one, push messages are dropped
    bool renew_subscriptions = false;
    bool detect_hexpire = false;
    // A command without its reply by then fails, alone: a reply still on its
    // way is read and dropped. The peer counts as silent, and the link is
    // rebuilt, when the oldest command written has been owed its answer this
    // long (since its writing, or the reply before it). Also bounds a
    // connection attempt with its hand-shake. Zero: no limit.
    Millis command_timeout = kCommandTimeout;
    // A subscribing link sends PING this often, so that a peer gone silent is
    // noticed by the command deadline. Zero: never.
    Millis ping_interval{0};
};

// Whether the reply to COMMAND INFO <name> describes the command (a server
// without it answers with a nil entry).
bool command_info_lists_command(const Reply& reply);

class Link : public std::enable_shared_from_this<Link> {
public:
    // Starts connecting at once on a strand of `executor`.
    static std::shared_ptr<Link> start(asio::any_io_executor executor, LinkOptions options);
    ~Link();

    // Completes with the first successful connection, or with the error of the
    // one attempt of a Reconnect::never link (or of a shutdown before any).
    asio::awaitable<util::Result<void>> connected();

    // Sends `count` encoded commands in one piece and waits for their replies.
    // Fails with the client's error when the link breaks after they were written.
    asio::awaitable<util::Result<std::vector<Reply>>> execute(std::string payload, std::size_t count);

    // Subscribes to channels; confirmations and messages go to the push queue.
    // With renew_subscriptions the link subscribes again after every reconnection.
    asio::awaitable<util::Result<void>> subscribe(std::vector<std::string> channels);

    // Closes the link for good; waiting commands fail.
    void shutdown();
    bool closed() const;
    bool has_hexpire() const { return hexpire_.load(std::memory_order_relaxed); }

private:
    Link(asio::any_io_executor executor, LinkOptions options);

    using Strand = asio::strand<asio::any_io_executor>;

    asio::awaitable<void> run();
    asio::awaitable<void> watch();
    void check_deadlines();
    asio::awaitable<void> run_links();
    asio::awaitable<util::Result<void>> connect_once(Endpoint endpoint);
    asio::awaitable<util::Result<void>> handshake();
    asio::awaitable<util::Result<Reply>> read_reply();
    asio::awaitable<std::string> read_loop();
    asio::awaitable<std::string> write_loop();
    Millis next_wait(std::uint64_t failures) const;

    void submit(const std::shared_ptr<LinkRequest>& request);
    bool dispatch(Reply reply);
    void complete_front();
    void fail_in_flight(const std::string& why);
    void close_for_good(const std::string& why);
    void make_room();
    void reset_input();

    Strand strand_;
    LinkOptions options_;
    asio::generic::stream_protocol::socket socket_;
    asio::ip::tcp::resolver resolver_;
    asio::steady_timer retry_timer_;
    asio::steady_timer wake_timer_;
    asio::steady_timer watch_timer_;
    std::string peer_;  // the endpoint in use, for log lines (never the password)
    std::string initial_peer_;
    // Strand only: where a failure is reported, before the first attempt chose an endpoint too.
    const std::string& target() const;

    Parser parser_;
    std::vector<char> input_;
    std::size_t input_begin_ = 0;
    std::size_t input_end_ = 0;
    std::string output_;
    std::deque<std::shared_ptr<LinkRequest>> in_flight_;  // written, reply not complete; strand only

    mutable std::mutex mutex_;  // guards the members up to `subscriptions_`
    std::vector<std::shared_ptr<LinkRequest>> pending_;
    bool wake_posted_ = false;
    bool closed_ = false;
    std::string closed_reason_;
    std::vector<std::string> subscriptions_;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> hexpire_{false};
    bool connected_once_ = false;
    // Strand only: the state the watchdog looks at.
    bool connected_ = false;
    std::chrono::steady_clock::time_point attempt_started_{};
    std::chrono::steady_clock::time_point last_ping_{};
    std::string stalled_;  // why the watchdog closed the socket
    std::chrono::steady_clock::time_point last_failure_{};
    bool hurried_ = false;
    std::atomic<bool> between_attempts_{false};  // written on the strand, read by submit
    std::shared_ptr<LinkRequest> first_connection_;
};

}  // namespace quorvex::redis
