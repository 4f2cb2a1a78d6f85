#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

// An in-process broadcast channel: every receiver gets every value sent after
// it subscribed, in the order of sending. The channel keeps only the last
// `capacity` values (rounded up to a power of two); a receiver that falls
// further behind loses the oldest ones and is told how many. Senders never
// wait, so a receiver that never reads holds up nobody.
//
// Each value is stored once and shared by all receivers. Receivers read
// without any lock: a slot holds an immutable entry stamped with its sequence
// number, so a reader that finds a later stamp knows it was overtaken. Only a
// receiver with nothing to read touches a lock, that of one of several waiting
// lists, so a thousand readers do not queue on one mutex.
namespace quorvex::util {

// The receiver fell behind: this many values were overwritten before it read
// them. Its next receive gives the oldest value still held.
struct Lagged {
    std::uint64_t missed = 0;
    bool operator==(const Lagged&) const = default;
};

// The sending side is gone and every value held was read.
struct Closed {
    bool operator==(const Closed&) const = default;
};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastState {
    // Capacity 1: a ring that finds one pending already has nothing to add.
    using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    struct Entry {
        std::uint64_t seq;
        std::shared_ptr<const T> value;
    };

    static constexpr std::size_t kWaitShards = 32;
    struct alignas(64) WaitShard {
        std::mutex mutex;
        std::vector<std::shared_ptr<Doorbell>> bells;
    };

    explicit BroadcastState(std::size_t capacity) : slots(capacity), mask(capacity - 1) {}

    // Wakes every receiver waiting now; each looks at the state again.
    void ring_all() {
        std::vector<std::shared_ptr<Doorbell>> bells;
        for (auto& shard : shards) {
            {
                std::lock_guard lock(shard.mutex);
                if (shard.bells.empty()) continue;
                bells.swap(shard.bells);
            }
            for (auto& bell : bells) bell->try_send(boost::system::error_code{});
            bells.clear();
        }
    }

    std::mutex send_mutex;  // orders the senders among themselves
    std::vector<std::atomic<std::shared_ptr<const Entry>>> slots;
    const std::uint64_t mask;
    std::atomic<std::uint64_t> tail{0};  // sequence number of the next value sent
    std::atomic<std::size_t> receivers{0};
    std::atomic<std::uint64_t> subscriptions{0};
    std::atomic<bool> closed{false};
    std::atomic<std::uint64_t> next_shard{0};
    std::array<WaitShard, kWaitShards> shards;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_), shard_(other.shard_), bell_(std::move(other.bell_)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
            next_ = other.next_;
            shard_ = other.shard_;
            bell_ = std::move(other.bell_);
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { leave(); }

    // The next value, the news that values were lost, or the end of the channel.
    // Only one receive of a receiver may be under way at a time.
    boost::asio::awaitable<RecvResult<T>> receive() {
        auto shared = receive_shared();
        auto result = co_await std::move(shared);
        co_return copied(std::move(result));
    }

    // As receive(), the value shared with the other receivers rather than copied.
    boost::asio::awaitable<RecvResult<std::shared_ptr<const T>>> receive_shared() {
        for (;;) {
            if (auto ready = try_receive_shared()) co_return std::move(*ready);
            auto waited = wait();
            co_await std::move(waited);
        }
    }

    // Without waiting: a value or news when there is some, nothing otherwise.
    std::optional<RecvResult<T>> try_receive() {
        auto shared = try_receive_shared();
        if (!shared) return std::nullopt;
        return copied(std::move(*shared));
    }

    std::optional<RecvResult<std::shared_ptr<const T>>> try_receive_shared() {
        using Result = RecvResult<std::shared_ptr<const T>>;
        const std::uint64_t capacity = state_->mask + 1;
        for (;;) {
            const std::uint64_t tail = state_->tail.load(std::memory_order_acquire);
            if (tail > capacity && next_ < tail - capacity) {
                const Lagged lagged{tail - capacity - next_};
                next_ = tail - capacity;
                return Result(lagged);
            }
            if (next_ < tail) {
                auto entry = state_->slots[next_ & state_->mask].load(std::memory_order_acquire);
                // A later stamp: a sender overwrote the slot since the tail was
                // read. Look again: the receiver now lags.
                if (entry->seq != next_) continue;
                ++next_;
                return Result(std::in_place_index<0>, entry->value);
            }
            if (state_->closed.load(std::memory_order_acquire)) {
                // Values sent before the close are still read first.
                if (next_ < state_->tail.load(std::memory_order_acquire)) continue;
                return Result(Closed{});
            }
            return std::nullopt;
        }
    }

    // Completes once there may be something to receive (a value, news of a
    // loss, the close); takes nothing. Safe to race with a timer. Throws
    // boost::system::system_error when the wait is cancelled.
    boost::asio::awaitable<void> wait() {
        const auto executor = co_await boost::asio::this_coro::executor;
        if (!bell_) bell_ = std::make_shared<Bell>(executor, 1);
        auto& shard = state_->shards[shard_];
        {
            std::lock_guard lock(shard.mutex);
            if (std::find(shard.bells.begin(), shard.bells.end(), bell_) == shard.bells.end()) {
                shard.bells.push_back(bell_);
            }
        }
        // Registered first, looked second: a value sent in between rings the bell.
        if (ready()) co_return;
        auto rung = bell_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto [ec] = co_await std::move(rung);
        if (ec) throw boost::system::system_error(ec);
    }

    // Ends a wait() under way (or the next one) without news, from any thread:
    // a timer of the reader's own uses it to wake the reader.
    void wake() {
        if (bell_) bell_->try_send(boost::system::error_code{});
    }

private:
    using State = detail::BroadcastState<T>;
    using Bell = typename State::Doorbell;
    template <class>
    friend class Broadcast;

    BroadcastReceiver(std::shared_ptr<State> state, std::uint64_t next, std::size_t shard)
        : state_(std::move(state)), next_(next), shard_(shard) {}

    bool ready() const {
        return next_ < state_->tail.load(std::memory_order_acquire) || state_->closed.load(std::memory_order_acquire);
    }

    static RecvResult<T> copied(RecvResult<std::shared_ptr<const T>> shared) {
        if (auto* value = std::get_if<0>(&shared)) return RecvResult<T>(std::in_place_index<0>, **value);
        if (auto* lagged = std::get_if<Lagged>(&shared)) return RecvResult<T>(*lagged);
        return RecvResult<T>(Closed{});
    }

    void leave() {
        if (!state_) return;
        state_->receivers.fetch_sub(1, std::memory_order_acq_rel);
        if (bell_) {
            auto& shard = state_->shards[shard_];
            std::lock_guard lock(shard.mutex);
            std::erase(shard.bells, bell_);
        }
        state_.reset();
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;
    std::size_t shard_ = 0;
    std::shared_ptr<Bell> bell_;
};

template <class T>
class Broadcast {
public:
    explicit Broadcast(std::size_t capacity)
        : state_(std::make_shared<State>(std::bit_ceil(std::max<std::size_t>(capacity, 1)))) {}
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    // The receivers read what is still held, then learn that the channel closed.
    ~Broadcast() {
        state_->closed.store(true, std::memory_order_release);
        state_->ring_all();
    }

    // False, and the value dropped, when no receiver exists.
    bool send(T value) { return send_shared(std::make_shared<const T>(std::move(value))); }

    bool send_shared(std::shared_ptr<const T> value) {
        {
            std::lock_guard lock(state_->send_mutex);
            if (state_->receivers.load(std::memory_order_acquire) == 0) return false;
            const std::uint64_t seq = state_->tail.load(std::memory_order_relaxed);
            auto entry = std::make_shared<const Entry>(Entry{seq, std::move(value)});
            state_->slots[seq & state_->mask].store(std::move(entry), std::memory_order_release);
            state_->tail.store(seq + 1, std::memory_order_release);
        }
        state_->ring_all();
        return true;
    }

    // A receiver that gets the values sent from now on.
    BroadcastReceiver<T> subscribe() {
        // Under the senders' lock: a send either counts this receiver and
        // stores past its start, or finished before it.
        std::lock_guard lock(state_->send_mutex);
        state_->receivers.fetch_add(1, std::memory_order_acq_rel);
        state_->subscriptions.fetch_add(1, std::memory_order_acq_rel);
        const std::size_t shard = state_->next_shard.fetch_add(1, std::memory_order_relaxed) % State::kWaitShards;
        return BroadcastReceiver<T>(state_, state_->tail.load(std::memory_order_relaxed), shard);
    }

    std::size_t capacity() const { return static_cast<std::size_t>(state_->mask + 1); }

    std::size_t receiver_count() const { return state_->receivers.load(std::memory_order_acquire); }

    // How many receivers were ever subscribed: tells a sender whether the
    // receivers it found missing are the same absence as last time.
    std::uint64_t subscription_count() const { return state_->subscriptions.load(std::memory_order_acquire); }

private:
    using State = detail::BroadcastState<T>;
    using Entry = typename State::Entry;

    std::shared_ptr<State> state_;
};

}  // namespace quorvex::util
