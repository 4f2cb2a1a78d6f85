#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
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

    explicit BroadcastState(std::size_t capacity) : slots(capacity), mask(capacity - 1) {}

    void ring(std::vector<std::shared_ptr<Doorbell>>& bells) {
        for (auto& bell : bells) bell->try_send(boost::system::error_code{});
    }

    std::mutex mutex;
    std::vector<std::optional<T>> slots;
    std::uint64_t mask;
    std::uint64_t tail = 0;  // sequence number of the next value sent
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::shared_ptr<Doorbell>> waiting;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_), bell_(std::move(other.bell_)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
            next_ = other.next_;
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
        const auto executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (auto ready = take_locked()) co_return std::move(*ready);
                if (!bell_) bell_ = std::make_shared<Bell>(executor, 1);
                if (std::find(state_->waiting.begin(), state_->waiting.end(), bell_) == state_->waiting.end()) {
                    state_->waiting.push_back(bell_);
                }
            }
            auto rung = bell_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            auto [ec] = co_await std::move(rung);
            // A ring carries no news of its own: the state is looked at again.
            // Anything else is the cancellation of this wait.
            if (ec) throw boost::system::system_error(ec);
        }
    }

    // Without waiting: a value or news when there is some, nothing otherwise.
    std::optional<RecvResult<T>> try_receive() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

private:
    using State = detail::BroadcastState<T>;
    using Bell = typename State::Doorbell;
    template <class>
    friend class Broadcast;

    BroadcastReceiver(std::shared_ptr<State> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}

    std::optional<RecvResult<T>> take_locked() {
        const std::uint64_t capacity = state_->mask + 1;
        if (state_->tail > capacity && next_ < state_->tail - capacity) {
            const std::uint64_t oldest = state_->tail - capacity;
            const Lagged lagged{oldest - next_};
            next_ = oldest;
            return RecvResult<T>(lagged);
        }
        if (next_ < state_->tail) {
            RecvResult<T> value(std::in_place_index<0>, *state_->slots[next_ & state_->mask]);
            ++next_;
            return value;
        }
        if (state_->closed) return RecvResult<T>(Closed{});
        return std::nullopt;
    }

    void leave() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
        if (bell_) std::erase(state_->waiting, bell_);
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;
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
        std::vector<std::shared_ptr<Bell>> bells;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            bells.swap(state_->waiting);
        }
        state_->ring(bells);
    }

    // False, and the value dropped, when no receiver exists.
    bool send(T value) {
        std::vector<std::shared_ptr<Bell>> bells;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receivers == 0) return false;
            state_->slots[state_->tail & state_->mask] = std::move(value);
            ++state_->tail;
            bells.swap(state_->waiting);
        }
        state_->ring(bells);
        return true;
    }

    // A receiver that gets the values sent from now on.
    BroadcastReceiver<T> subscribe() {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return BroadcastReceiver<T>(state_, state_->tail);
    }

    std::size_t capacity() const { return static_cast<std::size_t>(state_->mask + 1); }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    using State = detail::BroadcastState<T>;
    using Bell = typename State::Doorbell;

    std::shared_ptr<State> state_;
};

}  // namespace quorvex::util
