#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "util/unstranded.hpp"

namespace quorvex::util {

// Tasks a module starts for the life of the process (timed queries, broadcasts,
// flushes), kept together so that they can be ended before it. The server never
// ends them: its process's exit does. Tests do, so that one case's tasks do not
// run on into the next case of the same process. Each task runs on a strand of
// its own, where the cancellation reaches it in order with its own steps.
//
// In this header alone: the clang build of the fuzz targets compiles every
// source of src/util, and clang 14 cannot compile a coroutine's spawn.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` over `executor`, as co_spawn with asio::detached would: an
    // exception that ends it is dropped.
    void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
        namespace asio = boost::asio;
        // Over the executor's own threads: a strand the caller's task ran on is
        // no part of the new task.
        auto entry = std::make_shared<Task>(asio::make_strand(unstranded(executor)));
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(entry);
        }
        auto ended = [this, entry](std::exception_ptr) {
            // Notified under the lock: a stop() that sees the last task gone
            // may let its caller delete the group at once, condition
            // variable and all.
            std::lock_guard lock(mutex_);
            tasks_.remove(entry);
            ended_.notify_all();
        };
        asio::co_spawn(entry->strand, std::move(task),
                       asio::bind_cancellation_slot(entry->signal.slot(), std::move(ended)));
    }

    // Cancels every task still running (each throws operation_aborted from its
    // next wait) and waits up to `limit` until all have ended; false when some
    // have not. Once it has returned true the group may be deleted. Blocks:
    // never call it from a thread the tasks need to end.
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        for (const auto& task : tasks_) {
            boost::asio::post(task->strand, [task] { task->signal.emit(boost::asio::cancellation_type::terminal); });
        }
        return ended_.wait_for(lock, limit, [this] { return tasks_.empty(); });
    }

private:
    // The signal is emitted on the task's strand only: a cancellation slot is
    // not safe against the task installing its next handler on another thread.
    struct Task {
        explicit Task(boost::asio::strand<boost::asio::any_io_executor> on) : strand(std::move(on)) {}
        boost::asio::strand<boost::asio::any_io_executor> strand;
        boost::asio::cancellation_signal signal;
    };

    std::mutex mutex_;
    std::condition_variable ended_;
    std::list<std::shared_ptr<Task>> tasks_;
};

}  // namespace quorvex::util
