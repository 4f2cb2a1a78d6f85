#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

// The process's open descriptors, which its listeners share with the store,
// history and broker sockets: each listener serves connections only up to a
// cap below the limit, so that no kind of peer can take every descriptor.
namespace quorvex::util {

// Descriptors kept out of every connection cap for the store, history and
// broker sockets and the process's own files.
inline constexpr std::size_t kDescriptorReserve = 128;

// The soft limit of open descriptors now in force.
std::size_t descriptor_limit();

// Raises the soft limit of open descriptors to the hard limit; gives the limit now in force.
std::size_t raise_descriptor_limit();

// How many connections fit within `limit` descriptors with `reserve` of them
// kept for the rest: `limit` less `reserve`, or half of `limit` when the
// reserve would take half or more.
std::size_t connections_within(std::size_t limit, std::size_t reserve);

// One served connection, counted against its listener's cap while its task
// lives, on whichever thread that task ends.
class Counted {
public:
    explicit Counted(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) {
        live_->fetch_add(1, std::memory_order_relaxed);
    }
    ~Counted() {
        if (live_) live_->fetch_sub(1, std::memory_order_relaxed);
    }
    Counted(Counted&& other) noexcept = default;
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&&) = delete;

private:
    std::shared_ptr<std::atomic<std::size_t>> live_;
};

}  // namespace quorvex::util
