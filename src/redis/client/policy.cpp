/*
 * Computes how long a connection waits before retrying: single-server waits grow geometrically
 * from 1 s up to kLongestWait, jitter adds up to the base again, and cluster waits are drawn
 * between min_wait and a bound that grows with the retry number.
 */
#include "redis/client/policy.hpp"

#include <algorithm>
#include <limits>
#include <random>

namespace quorvex::redis {

namespace {

constexpr Millis kFirstReconnectWait{1000};
constexpr Millis kLongestReconnectWait = kLongestWait;

}  // namespace

Millis reconnect_base_wait(std::uint64_t retry, std::uint64_t factor) {
    const auto longest = static_cast<std::uint64_t>(kLongestReconnectWait.count());
    auto wait = static_cast<std::uint64_t>(kFirstReconnectWait.count());
    // A factor of 0 acts as 1, so the wait stays at 1000 ms.
    factor = std::max<std::uint64_t>(factor, 1);
    // Retries 0 and 1 both give 1000 ms; with factor 2, retry 4 goes 2000, 4000, then 5000
    // (capped).
    for (std::uint64_t i = 1; i < retry && wait < longest; ++i) {
        // The division test saturates instead of letting wait * factor overflow.
        wait = factor > longest / wait ? longest : std::min(wait * factor, longest);
    }
    return Millis(static_cast<std::int64_t>(wait));
}

Millis with_jitter(Millis base, double random01) {
    random01 = std::clamp(random01, 0.0, 1.0);
    return base + Millis(static_cast<std::int64_t>(static_cast<double>(base.count()) * random01));
}

Millis cluster_retry_bound(const ClusterRetry& policy, std::uint64_t retry) {
    // factor * base^retry, saturating at the largest wait.
    const auto cap = static_cast<std::uint64_t>(policy.max_wait.count());
    std::uint64_t bound = policy.factor;
    for (std::uint64_t i = 0; i < retry && bound < cap && policy.exponent_base > 1; ++i) {
        bound = bound > cap / policy.exponent_base ? cap : bound * policy.exponent_base;
    }
    bound = std::min(bound, cap);
    // Keeps the bound above min_wait, so the span is positive; kPubSubClusterRetry's base 1 leaves
    // the bound at 3000, a span of 1720.
    bound = std::max(bound, static_cast<std::uint64_t>(policy.min_wait.count()) + 1);
    return Millis(static_cast<std::int64_t>(bound));
}

Millis cluster_retry_wait(const ClusterRetry& policy, std::uint64_t retry, double random01) {
    const Millis bound = cluster_retry_bound(policy, retry);
    const auto span = static_cast<double>((bound - policy.min_wait).count());
    // Clamping below 1 keeps the wait strictly under the bound.
    const auto extra = static_cast<std::int64_t>(span * std::clamp(random01, 0.0, 0.999999999));
    return std::min(policy.min_wait + Millis(extra), kLongestWait);
}

double random_unit() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace quorvex::redis
