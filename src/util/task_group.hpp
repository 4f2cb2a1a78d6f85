#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorvex::util {

// Tasks a module starts for the life of the process (timed queries, broadcasts,
// flushes), kept together so that they can be ended before it. The server never
// ends them: its process's exit does. Tests do, so that one case's tasks do not
// run on into the next case of the same process. Each task runs on a strand of
// its own, where the cancellation reaches it in order with its own steps.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` over `executor`, as co_spawn with asio::detached would: an
    // exception that ends it is dropped.
    void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

    // Cancels every task still running (each throws operation_aborted from its
    // next wait) and waits up to `limit` until all have ended; false when some
    // have not. Blocks: never call it from a thread the tasks need to end.
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

    std::size_t running() const;

private:
    struct Task;

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::list<std::shared_ptr<Task>> tasks_;
};

}  // namespace quorvex::util
