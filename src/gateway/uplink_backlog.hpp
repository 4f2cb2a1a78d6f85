#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

// The gateway messages being handled at once, held to a limit. Each message
// runs in a task of its own and starts further tasks that nobody waits for
// (events, gateway-record updates, custom values, relayed device messages); a
// store that stops answering would otherwise leave every message received
// meanwhile, or the tasks it started, in memory. A message therefore keeps its
// place from the moment the MQTT client's thread receives it until the last
// task it started has ended. At the limit a message is
// not taken (the broker link goes on being served, so the keep-alive is
// answered), and what was not taken is told in one warning per episode: when
// the backlog has drained to half the limit, or after each further minute of
// an episode that lasts.
namespace quorvex::gateway {

// Enough for a short stall of the store at several thousand messages a second,
// small enough that the messages held stay within some tens of megabytes.
inline constexpr std::size_t kGatewayBacklogLimit = 4096;

class UplinkBacklog {
public:
    explicit UplinkBacklog(std::size_t limit = kGatewayBacklogLimit,
                           std::chrono::seconds repeat = std::chrono::minutes(1))
        : limit_(limit == 0 ? 1 : limit), repeat_(repeat) {}

    UplinkBacklog(const UplinkBacklog&) = delete;
    UplinkBacklog& operator=(const UplinkBacklog&) = delete;

    // A place for one more message; false when all are taken, the message
    // then counted as not taken.
    bool try_take();
    // A message's handling has ended.
    void release();

    // Acquire: at 0 every handling that released its place has ended for the reader.
    std::size_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }
    std::size_t limit() const { return limit_; }

private:
    void tell(std::uint64_t not_taken) const;

    const std::size_t limit_;
    const std::chrono::seconds repeat_;
    std::atomic<std::size_t> in_flight_{0};
    std::atomic<std::uint64_t> not_taken_{0};
    // When the running episode was last told (or began), in steady-clock ticks.
    std::atomic<std::int64_t> told_at_{0};
};

// A place for one message that gives itself back when the last copy is
// gone, so that every task the message starts can keep it by holding a copy;
// null when the backlog is full.
std::shared_ptr<const void> take_place(const std::shared_ptr<UplinkBacklog>& backlog);

}  // namespace quorvex::gateway
