#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "redis/client/resp.hpp"

namespace quorvex::redis {

class Waitable;

// The unbounded queue from a subscribing connection to its one reader (the
// message loop). Senders never wait; the reader waits for the next message.
class PushQueue {
public:
    void push(Reply message);
    // No more messages will come; the reader drains what is queued and then sees the end.
    void close();
    // The next message, or nothing once the queue is closed and empty.
    boost::asio::awaitable<std::optional<Reply>> receive();

private:
    std::mutex mutex_;
    std::deque<Reply> messages_;
    bool closed_ = false;
    std::shared_ptr<Waitable> reader_;
};

}  // namespace quorvex::redis
