#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "redis/client/connection.hpp"
#include "redis/client/resp.hpp"
#include "support/async_run.hpp"

namespace quorvex::test {

// The next channel message of a subscribing connection, skipping subscription
// confirmations and notices; nothing when none comes within `limit`.
inline std::optional<redis::Reply> next_message(const redis::PushReceiver& pushes, std::chrono::milliseconds limit) {
    auto wait = [](redis::PushReceiver pushes) -> asio::awaitable<std::optional<redis::Reply>> {
        for (;;) {
            auto push = co_await pushes.receive();
            if (!push) co_return std::nullopt;
            if (!push->elements.empty() && push->elements.front().text == "message") co_return push;
        }
    };
    try {
        return run_async(wait(pushes), limit);
    } catch (const TimedOut&) {
        return std::nullopt;
    }
}

}  // namespace quorvex::test
