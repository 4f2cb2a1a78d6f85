#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

// The process's open descriptors, which its listeners share with the store,
// history and broker sockets: the listeners together serve connections only up
// to a budget below the limit, so that no kind of peer, nor all of them at
// once, can take every descriptor.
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

class ConnectionBudget;

// One served connection, counted against its listener's cap and the budget
// the listeners share while its task lives, on whichever thread that task ends.
class Counted {
public:
    ~Counted() {
        if (listener_) listener_->fetch_sub(1, std::memory_order_relaxed);
        if (shared_) shared_->fetch_sub(1, std::memory_order_relaxed);
    }
    Counted(Counted&& other) noexcept = default;
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&&) = delete;

private:
    friend class ConnectionBudget;
    Counted(std::shared_ptr<std::atomic<std::size_t>> listener, std::shared_ptr<std::atomic<std::size_t>> shared)
        : listener_(std::move(listener)), shared_(std::move(shared)) {}

    std::shared_ptr<std::atomic<std::size_t>> listener_;
    std::shared_ptr<std::atomic<std::size_t>> shared_;
};

// The connections that the device and HTTP listeners serve together. Each
// listener's own cap alone leaves the reserve, but two of them full at once
// would not: a Redis restart could then find no descriptor to reconnect with,
// and every write fail until the flood ends.
class ConnectionBudget {
public:
    explicit ConnectionBudget(std::size_t places)
        : places_(places), used_(std::make_shared<std::atomic<std::size_t>>(0)) {}

    // The descriptor limit now in force less the reserve.
    static std::shared_ptr<ConnectionBudget> within_descriptor_limit();

    std::size_t places() const { return places_; }
    std::size_t used() const { return used_->load(std::memory_order_relaxed); }

    // A place for one more connection of the listener counting in `listener`,
    // counted there too; none when every place is taken. The listener checks
    // its own cap before.
    std::optional<Counted> take(std::shared_ptr<std::atomic<std::size_t>> listener);

private:
    std::size_t places_;
    std::shared_ptr<std::atomic<std::size_t>> used_;
};

}  // namespace quorvex::util
