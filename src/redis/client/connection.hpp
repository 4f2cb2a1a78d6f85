#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "redis/client/policy.hpp"
#include "redis/client/resp.hpp"
#include "util/result.hpp"

// The connections the server makes from its configured Redis URI: one URL is a
// single server, several URLs separated by commas are the initial nodes of a
// cluster. Both kinds carry commands the same way.
namespace quorvex::redis {

class Link;
class Cluster;
class PushQueue;

inline constexpr std::string_view kUnixSocketInCluster =
    "This library cannot use unix socket because Redis's cluster command returns only cluster's IP and port.";
inline constexpr std::string_view kDifferentPasswords = "Cannot use different password among initial nodes.";
inline constexpr std::string_view kDifferentUsernames = "Cannot use different username among initial nodes.";
inline constexpr std::string_view kNoInitialConnection = "Failed to create initial connections";
inline constexpr std::string_view kPushNeedsResp3 = "Can only pass push sender to a connection using RESP3";

// A single-server connection or a cluster connection. Copies share the
// connection; the last copy to go closes it.
class RedisConnection {
public:
    struct State;

    RedisConnection() = default;
    explicit RedisConnection(std::shared_ptr<State> state);

    // Sends one command and waits for its reply. An error reply of the server is
    // a reply; the error value is the client's (the link broke, the cluster gave up).
    boost::asio::awaitable<util::Result<Reply>> execute(Command command) const;
    // Sends the commands back to back in one write (in a cluster, all for the
    // slot of the first one's key) and waits for all their replies.
    boost::asio::awaitable<util::Result<std::vector<Reply>>> execute_all(std::vector<Command> commands) const;
    // Subscribes to the channels; only a connection made by redis_pubsub_connect can.
    boost::asio::awaitable<util::Result<void>> subscribe(std::vector<std::string> channels) const;

    bool is_cluster() const;
    // Whether the server has per-field hash expiry (HEXPIRE), as found when the
    // connection was set up.
    bool has_hexpire() const;
    bool same_as(const RedisConnection& other) const { return state_ == other.state_; }
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<State> state_;
};

// The receiving end of the push queue of a subscribing connection.
class PushReceiver {
public:
    PushReceiver() = default;
    explicit PushReceiver(std::shared_ptr<PushQueue> queue);
    // The next push message; nothing once the connection is gone and the queue drained.
    boost::asio::awaitable<std::optional<Reply>> receive() const;
    // Ends the queue now, as the connection's end would: what is queued is still
    // read, then the reader sees the end.
    void close() const;

private:
    std::shared_ptr<PushQueue> queue_;
};

struct PubSubConnection {
    RedisConnection connection;
    PushReceiver pushes;
};

struct ConnectOptions {
    // Past it a command fails, and a link that stopped answering is rebuilt.
    Millis command_timeout = kCommandTimeout;
    // Single server: whether redis_connect waits for the first link. A shared
    // connection does not: its commands wait for the link, each within its deadline.
    bool wait_connected = true;
    // How often a subscribing connection sends PING.
    Millis subscription_ping = kSubscriptionPing;
};

// A pooled connection. One URL: waits, retrying without limit, until the server
// accepts (RESP2 or RESP3 as the URL's `protocol` says). Several: a cluster
// connection speaking RESP3, set up once or failing.
boost::asio::awaitable<util::Result<RedisConnection>> redis_connect(std::string uri, ConnectOptions options = {});

// The process's subscribing connection, with its push queue. A single URL must
// select RESP3; its subscriptions are renewed after every reconnection, and a
// PING every few seconds tells a server gone silent from a quiet channel.
boost::asio::awaitable<util::Result<PubSubConnection>> redis_pubsub_connect(std::string uri,
                                                                            ConnectOptions options = {});

}  // namespace quorvex::redis
