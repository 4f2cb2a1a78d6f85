#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

// A wake-up for one waiting task: at most one waiter, at most one ring kept
// for a waiter still to come. Unlike a channel, whose completions are always
// queued on the runtime, a ring made on a thread of the runtime runs the
// waiter at once when its strand is free: a task that rings a thousand
// waiters then resumes them itself, with no queueing and no thread woken per
// waiter.
namespace quorvex::util {

class Doorbell {
public:
    explicit Doorbell(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;
    ~Doorbell() {
        // A waiter still here belongs to a task that is being torn down with
        // its runtime; its cancellation slot must not call into this bell.
        if (waiter_) waiter_->forget();
    }

    // The executor of the task that waits: rings that must not run on the
    // caller's thread are posted there.
    const boost::asio::any_io_executor& executor() const { return executor_; }

    // From any thread: completes the waiter (on its own executor, at once when
    // that is possible from here), or keeps the ring for the next wait.
    void ring() {
        std::unique_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (!waiter_) {
                rung_ = true;
                return;
            }
            waiter = std::move(waiter_);
        }
        waiter->complete(boost::system::error_code{}, true);
    }

    // Completes after a ring (one kept from before included), or with
    // operation_aborted when the wait's cancellation slot is emitted.
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { start(std::move(handler)); }, token);
    }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        // `may_run_here`: the caller holds nothing the waiter's task may need.
        virtual void complete(boost::system::error_code ec, bool may_run_here) = 0;
        virtual void forget() = 0;
    };

    template <class Handler>
    struct WaiterFor final : Waiter {
        using Work = decltype(boost::asio::prefer(std::declval<boost::asio::any_io_executor>(),
                                                  boost::asio::execution::outstanding_work.tracked));

        WaiterFor(Handler handler, const boost::asio::any_io_executor& fallback)
            : handler(std::move(handler)),
              slot(boost::asio::get_associated_cancellation_slot(this->handler)),
              work(boost::asio::prefer(boost::asio::any_io_executor(
                                           boost::asio::get_associated_executor(this->handler, fallback)),
                                       boost::asio::execution::outstanding_work.tracked)) {}

        void complete(boost::system::error_code ec, bool may_run_here) override {
            auto executor = boost::asio::get_associated_executor(handler, work);
            auto run = [handler = std::move(handler), slot = slot, ec, work = std::move(work)]() mutable {
                // Cleared on the waiter's own executor, never from inside the cancellation handler.
                if (slot.is_connected()) slot.clear();
                std::move(handler)(ec);
            };
            if (may_run_here) {
                boost::asio::dispatch(executor, std::move(run));
            } else {
                boost::asio::post(executor, std::move(run));
            }
        }

        void forget() override {
            if (slot.is_connected()) slot.clear();
        }

        Handler handler;
        boost::asio::cancellation_slot slot;
        Work work;
    };

    template <class Handler>
    void start(Handler handler) {
        auto waiter = std::make_unique<WaiterFor<Handler>>(std::move(handler), executor_);
        std::unique_lock lock(mutex_);
        if (rung_) {
            rung_ = false;
            lock.unlock();
            // Never completed inside the call that started the wait.
            waiter->complete(boost::system::error_code{}, false);
            return;
        }
        if (waiter->slot.is_connected()) {
            waiter->slot.assign([this](boost::asio::cancellation_type) { cancel(); });
        }
        waiter_ = std::move(waiter);
    }

    // Runs inside the slot's handler, which the completion would destroy: posted.
    void cancel() {
        std::unique_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            waiter = std::move(waiter_);
        }
        if (waiter) waiter->complete(boost::asio::error::operation_aborted, false);
    }

    boost::asio::any_io_executor executor_;
    std::mutex mutex_;
    bool rung_ = false;
    std::unique_ptr<Waiter> waiter_;
};

}  // namespace quorvex::util
