#include "util/task_group.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "util/unstranded.hpp"

namespace quorvex::util {

namespace asio = boost::asio;

// The signal is emitted on the task's strand only: a cancellation slot is not
// safe against the task installing its next handler on another thread.
struct TaskGroup::Task {
    explicit Task(asio::strand<asio::any_io_executor> on) : strand(std::move(on)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
};

void TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    // Over the executor's own threads: a strand the caller's task ran on is no
    // part of the new task.
    auto entry = std::make_shared<Task>(asio::make_strand(unstranded(executor)));
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(entry);
    }
    auto ended = [this, entry](std::exception_ptr) {
        {
            std::lock_guard lock(mutex_);
            tasks_.remove(entry);
        }
        ended_.notify_all();
    };
    asio::co_spawn(entry->strand, std::move(task), asio::bind_cancellation_slot(entry->signal.slot(), std::move(ended)));
}

bool TaskGroup::stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    for (const auto& task : tasks_) {
        asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
    }
    return ended_.wait_for(lock, limit, [this] { return tasks_.empty(); });
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace quorvex::util
