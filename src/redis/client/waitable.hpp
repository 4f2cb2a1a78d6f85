#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

// A one-shot wake-up handed from any thread to one waiting coroutine, which
// may stop waiting when its task is cancelled. Requests, pool places and the
// push queue are built on it.
namespace quorvex::redis {

namespace asio = boost::asio;

class Waitable : public std::enable_shared_from_this<Waitable> {
public:
    virtual ~Waitable() = default;

    // True once fired (at once if it fired before). False when the waiting
    // coroutine was cancelled: it then counts as abandoned.
    asio::awaitable<bool> wait();

    // Wakes the waiter, now or when it comes. False when it gave up already, so
    // that whatever was meant for it can go to someone else.
    bool fire();

    bool abandoned() const;

private:
    enum class State { idle, waiting, fired, abandoned };

    void abandon();

    mutable std::mutex mutex_;
    State state_ = State::idle;
    // Emplaced and taken by move construction only: Boost 1.81's move assignment
    // of any_completion_handler recurses without end.
    std::optional<asio::any_completion_handler<void(bool)>> handler_;
    asio::any_io_executor executor_;  // where the waiter resumes
};

}  // namespace quorvex::redis
