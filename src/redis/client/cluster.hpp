#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "redis/client/link.hpp"
#include "redis/client/policy.hpp"
#include "redis/client/resp.hpp"
#include "redis/client/slot.hpp"
#include "redis/client/url.hpp"
#include "util/result.hpp"

// A Redis cluster seen as one connection: the map of slots to nodes, one link
// per node, commands sent to the node that serves their key, redirections
// followed and failed requests retried by the cluster retry rule.
namespace quorvex::redis {

struct SlotRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::string node;  // "host:port" of the master
    bool operator==(const SlotRange&) const = default;
};

// Reads the reply to CLUSTER SLOTS. An empty host stands for the node that
// was asked, whose host is `asked_host`.
util::Result<std::vector<SlotRange>> parse_cluster_slots(const Reply& reply, std::string_view asked_host);

struct Redirect {
    enum class Kind : std::uint8_t { moved, ask } kind;
    std::uint16_t slot = 0;
    std::string node;
    bool operator==(const Redirect&) const = default;
};

// "MOVED 3999 127.0.0.1:6381" and "ASK 3999 127.0.0.1:6381"; nothing for any other error.
std::optional<Redirect> parse_redirect(std::string_view error);

struct ClusterOptions {
    std::vector<Endpoint> initial_nodes;
    Auth auth;
    ClusterRetry retry;
    std::shared_ptr<PushQueue> pushes;  // the subscribing connection's queue
    Millis command_timeout = kCommandTimeout;
    Millis subscription_ping = kSubscriptionPing;
};

class Cluster : public std::enable_shared_from_this<Cluster> {
public:
    // Connects to the initial nodes (one attempt each) and reads the slot map
    // from one of them; fails when none accepts or no map can be read.
    static asio::awaitable<util::Result<std::shared_ptr<Cluster>>> connect(ClusterOptions options);

    Cluster(asio::any_io_executor executor, ClusterOptions options);
    ~Cluster();

    // Sends the encoded commands, all for `slot` (any node when none), in one
    // piece and gives their replies in order.
    asio::awaitable<util::Result<std::vector<Reply>>> execute(std::optional<std::uint16_t> slot,
                                                              std::vector<std::string> commands);

    // Subscribes on one node of the cluster; when that node is lost the link
    // moves on to another one and subscribes there again.
    asio::awaitable<util::Result<void>> subscribe(std::vector<std::string> channels);

    bool has_hexpire() const { return hexpire_.load(std::memory_order_relaxed); }
    void shutdown();

private:
    std::shared_ptr<Link> link_for(const std::string& node);
    void drop_link(const std::string& node, const std::shared_ptr<Link>& link);
    std::string node_for(std::optional<std::uint16_t> slot);
    void set_slot(std::uint16_t slot, const std::string& node);
    void install(const std::vector<SlotRange>& ranges);
    std::vector<std::string> known_nodes() const;
    asio::awaitable<util::Result<void>> refresh_slots();
    void refresh_in_background();
    Endpoint next_subscription_node();

    asio::any_io_executor executor_;
    ClusterOptions options_;

    mutable std::mutex mutex_;  // guards everything below but the atomics
    std::map<std::string, std::shared_ptr<Link>> links_;
    std::vector<std::string> nodes_;
    std::array<std::uint16_t, kSlotCount> slot_nodes_;  // index into nodes_, kNoNode when unknown
    std::size_t next_any_ = 0;
    std::size_t next_subscription_ = 0;
    std::shared_ptr<Link> subscription_link_;

    std::atomic<bool> refreshing_{false};
    std::atomic<bool> hexpire_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace quorvex::redis
