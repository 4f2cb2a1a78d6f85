#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "util/doorbell.hpp"
#include "util/thread_sanitizer.hpp"

// An in-process broadcast channel: every receiver gets every value sent after
// it subscribed, in the order of sending. The channel keeps only the last
// `capacity` values (rounded up to a power of two); a receiver that falls
// further behind loses the oldest ones and is told how many. Senders never
// wait, so a receiver that never reads holds up nobody.
//
// Each value is stored once and read in place by every receiver, which writes
// nothing that another receiver reads: with a thousand receivers on eight
// threads, a shared reference count or lock touched per value read costs more
// than the reading. A receiver announces in a mark of its own, on its own
// cache line, the oldest value it may be looking at; a value pushed out of the
// ring is freed only once no mark is at or below it.
//
// Receivers with nothing to read wait on a doorbell each. The waiting
// receivers are kept in shards; a ring hands each shard to one task on the
// runtime, which resumes the shard's receivers one after the other on its own
// thread: a value sent wakes a few threads, not one per receiver. A channel
// made with a wake interval rings at most once per interval, from a thread of
// its own, so that under a stream of values each receiver wakes once for a
// batch of them rather than once for each.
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

// What one take() of a receiver found: news of a loss (and nothing else), or
// values handed to the visitor, or the close, or nothing yet.
struct Taken {
    std::uint64_t missed = 0;
    std::size_t values = 0;
    bool closed = false;
    bool empty() const { return missed == 0 && values == 0 && !closed; }
};

namespace detail {

template <class T>
struct BroadcastState {
    using Doorbell = util::Doorbell;

    struct Entry {
        std::uint64_t seq;
        T value;
    };

    static constexpr std::uint64_t kNotReading = ~std::uint64_t{0};
    struct alignas(64) ReadMark {
        std::atomic<std::uint64_t> from{kNotReading};
    };

    static constexpr std::size_t kWaitShards = 32;
    struct alignas(64) WaitShard {
        std::mutex mutex;
        std::vector<std::shared_ptr<Doorbell>> bells;
    };

    BroadcastState(std::size_t capacity, std::chrono::microseconds wake_interval)
        : slots(capacity), mask(capacity - 1), wake_interval(wake_interval) {
        if (wake_interval.count() > 0) pacer = std::thread([this] { pace(); });
    }

    ~BroadcastState() {
        for (auto& slot : slots) delete slot.load(std::memory_order_relaxed);
        for (const Entry* entry : retired) delete entry;
    }

    // Wakes every receiver waiting now; each looks at the state again. Each
    // shard's bells are rung by one task on the first bell's executor, so
    // that the receivers resume on a thread of the runtime, one after the
    // other, without a trip through the runtime's queue each.
    void ring_all() {
        for (auto& shard : shards) {
            std::vector<std::shared_ptr<Doorbell>> bells;
            {
                std::lock_guard lock(shard.mutex);
                if (shard.bells.empty()) continue;
                bells.swap(shard.bells);
            }
            const auto executor = bells.front()->executor();
            boost::asio::post(executor, [bells = std::move(bells)] {
                for (const auto& bell : bells) bell->ring();
            });
        }
    }

    // After a send: ring now, or have the pacer ring within the interval; at
    // once when half a ring has been sent since its last ring. A receiver
    // still waiting then had read everything sent before that ring (it would
    // have been rung otherwise), so it is at most that far behind: waiting out
    // the interval under a fast stream of values would make it lose some.
    void notify(std::uint64_t sent) {
        if (!pacer.joinable()) {
            ring_all();
            return;
        }
        // Under the lock: a pacer that takes the flag after this sees the value.
        bool wake_pacer = false;
        {
            std::lock_guard lock(pace_mutex);
            wake_pacer = !ring_due;
            ring_due = true;
            if (!hurry && sent - rung_at > (mask + 1) / 2) {
                hurry = true;
                wake_pacer = true;
            }
        }
        if (wake_pacer) pace_wake.notify_one();
    }

    // The pacer: rings as soon as something is due, then lets the interval
    // pass before the next ring, so the values sent meanwhile go out together.
    void pace() {
        for (;;) {
            {
                std::unique_lock lock(pace_mutex);
                pace_wake.wait(lock, [this] { return ring_due || stopping; });
                if (stopping) return;
                ring_due = false;
                hurry = false;
                rung_at = tail.load(std::memory_order_acquire);
            }
            ring_all();
            std::unique_lock lock(pace_mutex);
            pace_wake.wait_for(lock, wake_interval, [this] { return stopping || hurry; });
            if (stopping) return;
        }
    }

    // Frees the values pushed out of the ring that no receiver may be reading.
    // Called by a sender, under the senders' lock.
    void reclaim() {
        order_marks();  // pairs with the one in take()
        std::uint64_t oldest_read = kNotReading;
        for (const ReadMark* mark : marks) oldest_read = std::min(oldest_read, mark->from.load(std::memory_order_acquire));
        std::erase_if(retired, [oldest_read](const Entry* entry) {
            if (entry->seq >= oldest_read) return false;
            delete entry;
            return true;
        });
    }

    // Orders a receiver's mark before its look at the slots against a
    // sender's replacing of a slot before its look at the marks: of two such
    // calls, the later sees what came before the earlier.
    void order_marks() {
        // The thread sanitizer models no fence, and GCC says so at every one.
        // It needs none here: a value is freed only after the sender read a
        // mark past it, and that mark's release store orders the receiver's
        // reads of it before the free, which the sanitizer does see. The
        // fence only keeps a sender from missing a mark, so the build under
        // it orders no more than the one that ships.
#if QUORVEX_THREAD_SANITIZER && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
        std::atomic_thread_fence(std::memory_order_seq_cst);
#if QUORVEX_THREAD_SANITIZER && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }

    std::mutex send_mutex;  // orders the senders; guards `retired` and `marks`
    std::vector<std::atomic<const Entry*>> slots;
    const std::uint64_t mask;
    std::vector<const Entry*> retired;
    std::vector<const ReadMark*> marks;
    std::atomic<std::uint64_t> tail{0};  // sequence number of the next value sent
    std::atomic<std::size_t> receivers{0};
    std::atomic<std::uint64_t> subscriptions{0};
    std::atomic<bool> closed{false};
    std::atomic<std::uint64_t> next_shard{0};
    std::array<WaitShard, kWaitShards> shards;

    const std::chrono::microseconds wake_interval;
    std::mutex pace_mutex;
    std::condition_variable pace_wake;
    bool ring_due = false;     // under pace_mutex
    bool hurry = false;        // under pace_mutex: ring without waiting out the interval
    std::uint64_t rung_at = 0; // under pace_mutex: the tail when the pacer last rang
    bool stopping = false;     // under pace_mutex
    std::thread pacer;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
            next_ = other.next_;
            shard_ = other.shard_;
            mark_ = std::move(other.mark_);
            bell_ = std::move(other.bell_);
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { leave(); }

    // Without waiting: hands the values held, oldest first, to `visit`, which
    // gives what each one costs; stops once the costs reach `budget` (a budget
    // above zero takes at least one value). A receiver that fell behind first
    // gets only the news of its loss. `visit` must not touch the channel.
    template <class Visit>
    Taken take(Visit&& visit, std::size_t budget) {
        return take(std::forward<Visit>(visit), budget, [](const Taken&) {});
    }

    // As take(), and before it returns `use` is given what was taken, while
    // the values handed to `visit` are still held for this receiver: what
    // `visit` kept of them (a pointer, a view) may be read in `use`, and must
    // not be after. `use` must not touch the channel either.
    template <class Visit, class Use>
    Taken take(Visit&& visit, std::size_t budget, Use&& use) {
        Taken taken;
        const std::uint64_t capacity = state_->mask + 1;
        // Release: a sender that reads this mark frees the values below it,
        // among them those the last take() of this receiver read, perhaps on
        // another thread of the runtime. Under the C++20 rules only this
        // store can order those reads before the free: the release store of
        // kNotReading that ended that take() heads no release sequence that
        // a later plain store continues. On AArch64 it is an stlr, beside the
        // full barrier that follows anyway.
        mark_->from.store(next_, std::memory_order_release);
        // Taken down however this ends: a mark left up would keep every value from being freed.
        struct Unmark {
            ReadMark& mark;
            ~Unmark() { mark.from.store(State::kNotReading, std::memory_order_release); }
        } unmark{*mark_};
        // Announced before the slots are looked at: a sender that frees a
        // value after this point sees the mark, one that freed it before has
        // already replaced it in its slot.
        state_->order_marks();
        for (;;) {
            const std::uint64_t tail = state_->tail.load(std::memory_order_acquire);
            if (tail > capacity && next_ < tail - capacity) {
                taken.missed = tail - capacity - next_;
                next_ = tail - capacity;
                break;
            }
            std::size_t spent = 0;
            bool overtaken = false;
            while (next_ < tail && spent < budget) {
                const auto* entry = state_->slots[next_ & state_->mask].load(std::memory_order_acquire);
                // A later stamp: a sender overwrote the slot since the tail was read.
                if (entry->seq != next_) {
                    overtaken = true;
                    break;
                }
                spent += visit(entry->value);
                ++next_;
                ++taken.values;
            }
            if (taken.values > 0) break;
            if (overtaken) continue;  // looked at again, the receiver now lags
            if (state_->closed.load(std::memory_order_acquire)) {
                // Values sent before the close are still read first.
                if (next_ < state_->tail.load(std::memory_order_acquire)) continue;
                taken.closed = true;
            }
            break;
        }
        use(static_cast<const Taken&>(taken));
        return taken;
    }

    // The next value, the news that values were lost, or the end of the channel.
    // Only one receive of a receiver may be under way at a time.
    boost::asio::awaitable<RecvResult<T>> receive() {
        for (;;) {
            if (auto ready = try_receive()) co_return std::move(*ready);
            auto waited = wait();
            co_await std::move(waited);
        }
    }

    // Without waiting: a value or news when there is some, nothing otherwise.
    std::optional<RecvResult<T>> try_receive() {
        std::optional<T> value;
        const Taken taken = take(
            [&value](const T& held) {
                value.emplace(held);
                return std::size_t{1};
            },
            1);
        // Made in place: a result moved into the optional leaves GCC 12 under
        // the sanitizers reading the moved-from variant as uninitialised.
        using Out = std::optional<RecvResult<T>>;
        if (taken.missed > 0) return Out(std::in_place, Lagged{taken.missed});
        if (value) return Out(std::in_place, std::in_place_index<0>, std::move(*value));
        if (taken.closed) return Out(std::in_place, Closed{});
        return std::nullopt;
    }

    // Completes once there may be something to receive (a value, news of a
    // loss, the close); takes nothing. Safe to race with a timer. Throws
    // boost::system::system_error when the wait is cancelled.
    boost::asio::awaitable<void> wait() {
        if (!bell_) {
            const auto executor = co_await boost::asio::this_coro::executor;
            bell_ = std::make_shared<Bell>(executor);
        }
        auto& shard = state_->shards[shard_];
        {
            std::lock_guard lock(shard.mutex);
            if (std::find(shard.bells.begin(), shard.bells.end(), bell_) == shard.bells.end()) {
                shard.bells.push_back(bell_);
            }
        }
        // Registered first, looked second: a value sent in between rings the bell.
        if (ready()) co_return;
        auto rung = bell_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto [ec] = co_await std::move(rung);
        if (ec) throw boost::system::system_error(ec);
    }

    // Ends a wait() under way (or the next one) without news: a timer of the
    // reader's own uses it to wake the reader. Called where the reader runs
    // (its strand): the first wait() makes the bell, unordered with any other
    // thread, and a wake() before it is lost.
    void wake() {
        if (bell_) bell_->ring();
    }

private:
    using State = detail::BroadcastState<T>;
    using Bell = typename State::Doorbell;
    using ReadMark = typename State::ReadMark;
    template <class>
    friend class Broadcast;

    BroadcastReceiver(std::shared_ptr<State> state, std::uint64_t next, std::size_t shard,
                      std::unique_ptr<ReadMark> mark)
        : state_(std::move(state)), next_(next), shard_(shard), mark_(std::move(mark)) {}

    bool ready() const {
        return next_ < state_->tail.load(std::memory_order_acquire) || state_->closed.load(std::memory_order_acquire);
    }

    void leave() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->send_mutex);
            std::erase(state_->marks, mark_.get());
            state_->receivers.fetch_sub(1, std::memory_order_acq_rel);
        }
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
    std::unique_ptr<ReadMark> mark_;  // its address is in the state's list while subscribed
    std::shared_ptr<Bell> bell_;
};

template <class T>
class Broadcast {
public:
    // With a wake interval, waiting receivers are rung at most once per
    // interval (by a thread of the channel's own); with none, at every send.
    explicit Broadcast(std::size_t capacity, std::chrono::microseconds wake_interval = {})
        : state_(std::make_shared<State>(std::bit_ceil(std::max<std::size_t>(capacity, 1)), wake_interval)) {}
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    // The receivers read what is still held, then learn that the channel closed.
    ~Broadcast() {
        if (state_->pacer.joinable()) {
            {
                std::lock_guard lock(state_->pace_mutex);
                state_->stopping = true;
            }
            state_->pace_wake.notify_one();
            state_->pacer.join();
        }
        state_->closed.store(true, std::memory_order_release);
        state_->ring_all();
    }

    // False, and the value dropped, when no receiver exists.
    bool send(T value) {
        std::uint64_t sent = 0;
        {
            std::lock_guard lock(state_->send_mutex);
            if (state_->receivers.load(std::memory_order_acquire) == 0) return false;
            const std::uint64_t seq = state_->tail.load(std::memory_order_relaxed);
            const auto* entry = new Entry{seq, std::move(value)};
            const auto* pushed_out = state_->slots[seq & state_->mask].exchange(entry, std::memory_order_acq_rel);
            state_->tail.store(seq + 1, std::memory_order_release);
            sent = seq + 1;
            if (pushed_out) {
                state_->retired.push_back(pushed_out);
                // A scan of the marks for every ring's worth of values.
                if (state_->retired.size() > state_->mask) state_->reclaim();
            }
        }
        state_->notify(sent);
        return true;
    }

    // A receiver that gets the values sent from now on.
    BroadcastReceiver<T> subscribe() {
        auto mark = std::make_unique<typename State::ReadMark>();
        // Under the senders' lock: a send either counts this receiver and
        // stores past its start, or finished before it.
        std::lock_guard lock(state_->send_mutex);
        state_->marks.push_back(mark.get());
        state_->receivers.fetch_add(1, std::memory_order_acq_rel);
        state_->subscriptions.fetch_add(1, std::memory_order_acq_rel);
        const std::size_t shard = state_->next_shard.fetch_add(1, std::memory_order_relaxed) % State::kWaitShards;
        return BroadcastReceiver<T>(state_, state_->tail.load(std::memory_order_relaxed), shard, std::move(mark));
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
