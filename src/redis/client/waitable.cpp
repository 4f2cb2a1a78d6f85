/*
 * Implements Waitable as a four-state machine under one mutex: idle, waiting (with a stored
 * handler and executor), fired, or abandoned. fire and abandon move the handler out under the lock
 * and post it after unlocking, so a handler never runs with the mutex held or inline on the
 * caller's thread. A fire that comes before any wait is remembered, and the later wait completes
 * at once with true.
 */
#include "redis/client/waitable.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvex::redis {

namespace {

// Always through the waiter's own executor, never inline: the firing side may
// be another connection's strand.
void resume(asio::any_io_executor executor, asio::any_completion_handler<void(bool)> handler, bool fired) {
    asio::post(executor, [handler = std::move(handler), fired]() mutable { std::move(handler)(fired); });
}

}  // namespace

asio::awaitable<bool> Waitable::wait() {
    auto self = shared_from_this();
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [self](auto handler) {
            // The coroutine resumes on the executor associated with its handler; the captured self
            // keeps the object alive through the initiation.
            auto executor = asio::get_associated_executor(handler);
            std::unique_lock lock(self->mutex_);
            // The outcome is already settled: the wait completes at once with that outcome, after
            // unlocking and still through a post.
            if (self->state_ == State::fired || self->state_ == State::abandoned) {
                const bool fired = self->state_ == State::fired;
                lock.unlock();
                resume(executor, std::move(handler), fired);
                return;
            }
            self->executor_ = executor;
            self->handler_.emplace(std::move(handler));
            self->state_ = State::waiting;
            // The type-erased handler puts its own cancellation state on the
            // waiter's slot; ours goes on the slot that state offers, after it.
            auto slot = asio::get_associated_cancellation_slot(*self->handler_);
            if (slot.is_connected()) {
                // A weak pointer is used so that the cancellation slot does not keep the Waitable
                // alive. A cancellation of any type except none abandons the wait, and the
                // coroutine wakes with false.
                slot.assign([weak = std::weak_ptr<Waitable>(self)](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    if (auto waitable = weak.lock()) waitable->abandon();
                });
            }
        },
        asio::use_awaitable);
}

bool Waitable::fire() {
    std::unique_lock lock(mutex_);
    switch (state_) {
    case State::abandoned: return false;
    case State::fired: return true;
    // No waiter is present yet, so the state alone records the wake-up for the next wait.
    case State::idle: state_ = State::fired; return true;
    case State::waiting: break;
    }
    state_ = State::fired;
    asio::any_completion_handler<void(bool)> handler(std::move(*handler_));
    handler_.reset();
    auto executor = std::move(executor_);
    lock.unlock();
    resume(std::move(executor), std::move(handler), true);
    return true;
}

void Waitable::abandon() {
    std::unique_lock lock(mutex_);
    // Only a stored waiter can be abandoned; a cancellation that arrives after fire finds the
    // state fired and changes nothing.
    if (state_ != State::waiting) return;
    state_ = State::abandoned;
    asio::any_completion_handler<void(bool)> handler(std::move(*handler_));
    handler_.reset();
    auto executor = std::move(executor_);
    lock.unlock();
    resume(std::move(executor), std::move(handler), false);
}

bool Waitable::abandoned() const {
    std::lock_guard lock(mutex_);
    return state_ == State::abandoned;
}

}  // namespace quorvex::redis
