/*
 * A mutex-guarded deque passes replies from push calls to one coroutine reader. receive pops the
 * front message under the lock. When the deque is empty and the queue is still open, it stores a
 * fresh Waitable in reader_ and suspends on it outside the lock. push and close move that Waitable
 * out and fire it after unlocking.
 */
#include "redis/client/push_queue.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "redis/client/waitable.hpp"

namespace quorvex::redis {

void PushQueue::push(Reply message) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    messages_.push_back(std::move(message));
    // Moving reader_ out empties it, so a second push before the reader re-registers fires
    // nothing; the reader still finds both messages on its next pass.
    auto reader = std::move(reader_);
    lock.unlock();
    if (reader) reader->fire();
}

void PushQueue::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    auto reader = std::move(reader_);
    lock.unlock();
    if (reader) reader->fire();
}

boost::asio::awaitable<std::optional<Reply>> PushQueue::receive() {
    for (;;) {
        std::shared_ptr<Waitable> reader;
        {
            std::lock_guard lock(mutex_);
            if (!messages_.empty()) {
                Reply message = std::move(messages_.front());
                messages_.pop_front();
                co_return message;
            }
            if (closed_) co_return std::nullopt;
            reader = std::make_shared<Waitable>();
            reader_ = reader;
        }
        const bool woken = co_await reader->wait();
        // A false result from wait is turned into operation_aborted rather than an end of the
        // queue.
        if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

}  // namespace quorvex::redis
