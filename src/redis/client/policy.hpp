#pragma once

#include <chrono>
#include <cstdint>

// How long a connection waits before it tries again.
namespace quorvex::redis {

using Millis = std::chrono::milliseconds;

// No wait between attempts is longer than this, whatever rule grows it: an
// outage of seconds must not cost minutes after the server is back.
inline constexpr Millis kLongestWait{5000};

// How long a command may wait for its reply, unless the connection is told otherwise.
inline constexpr Millis kCommandTimeout{5000};

// How often a subscribing connection asks its server whether it is still there.
inline constexpr Millis kSubscriptionPing{5000};

// Re-establishing a single-server link: the first retry after 1 s, each later
// wait the previous one times `factor`, never above kLongestWait.
Millis reconnect_base_wait(std::uint64_t retry, std::uint64_t factor);

// The base wait plus a random extra of up to the wait itself; `random01` lies
// in [0, 1). The caller caps the sum at kLongestWait.
Millis with_jitter(Millis base, double random01);

// A cluster connection's retries of a failed request.
struct ClusterRetry {
    std::uint64_t max_retries = 4294967295;
    std::uint64_t exponent_base = 2;
    std::uint64_t factor = 10;  // milliseconds
    Millis min_wait{1280};
    Millis max_wait{655360};
};

// The pooled cluster connection keeps the client's defaults; the one that
// subscribes waits by base 1 and factor 3000.
inline constexpr ClusterRetry kPooledClusterRetry{};
inline constexpr ClusterRetry kPubSubClusterRetry{4294967295, 1, 3000, Millis{1280}, Millis{655360}};

// The wait before retry number `retry` (the first is 1) lies in [min_wait, bound):
// the bound is factor * base^retry, at most max_wait and at least min_wait + 1 ms.
// The wait itself never exceeds kLongestWait.
Millis cluster_retry_bound(const ClusterRetry& policy, std::uint64_t retry);
Millis cluster_retry_wait(const ClusterRetry& policy, std::uint64_t retry, double random01);

// A uniform number in [0, 1) from a per-thread generator.
double random_unit();

}  // namespace quorvex::redis
