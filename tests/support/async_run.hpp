#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

// Runs the tests' coroutines on a multi-threaded io_context, as the
// server does, and waits for each from the test body.
namespace quorvex::test {

namespace asio = boost::asio;

namespace runtime_detail {

struct Runtime {
    asio::io_context* context = new asio::io_context;  // left alive at exit: late handlers must not find it gone
    asio::executor_work_guard<asio::io_context::executor_type> work{context->get_executor()};
    std::vector<std::thread> threads;
    std::once_flag stopped;
    Runtime() {
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { context->run(); });
    }
    ~Runtime() { stop(); }
    // What is still queued stays queued, never run and never destroyed.
    void stop() {
        std::call_once(stopped, [this] {
            context->stop();
            for (auto& thread : threads) thread.join();
        });
    }
};

// The runtime once started, for stop_test_io.
inline std::atomic<Runtime*> started{nullptr};

}  // namespace runtime_detail

// Four threads, running for the whole test process: connections made in one
// test keep their executor until the process ends.
inline asio::io_context& test_io() {
    static runtime_detail::Runtime* const runtime = [] {
        static runtime_detail::Runtime instance;
        runtime_detail::started.store(&instance, std::memory_order_release);
        return &instance;
    }();
    return *runtime->context;
}

// Stops the runtime and joins its threads, if it was started. The test runner
// calls it once every test has run: a thread still running tasks while the
// process's statics are destroyed (the destructor of a function-local static
// comes too late for those made after the runtime) would use them after they
// are gone.
inline void stop_test_io() {
    if (auto* runtime = runtime_detail::started.load(std::memory_order_acquire)) runtime->stop();
}

// Each task the helpers below start runs on a strand of its own over the
// runtime. The time limit races the task with `||`, which makes the task
// cancellable; Boost 1.81's `||` inside such a task (a wait for a reply or a
// time-out) goes on touching the task's cancellation state after starting its
// branches, and on a bare multi-threaded executor those can end the wait, the
// task and the limit's race on another thread first: a write into freed memory.
// On a strand every completion of the task waits until that set-up is done.
inline asio::strand<asio::io_context::executor_type> task_strand() { return asio::make_strand(test_io()); }

struct TimedOut : std::runtime_error {
    TimedOut() : std::runtime_error("the coroutine did not finish in time") {}
};

// Runs `task` to its end, or cancels it after `limit` and throws TimedOut.
template <class T>
T run_async(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    using namespace asio::experimental::awaitable_operators;
    auto guarded = [](asio::awaitable<T> task, std::chrono::milliseconds limit) -> asio::awaitable<std::optional<T>> {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, limit);
        auto result = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
        if (result.index() == 0) co_return std::move(std::get<0>(result));
        co_return std::nullopt;
    };
    auto value = asio::co_spawn(task_strand(), guarded(std::move(task), limit), asio::use_future).get();
    if (!value) throw TimedOut();
    return std::move(*value);
}

inline void run_async(asio::awaitable<void> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    using namespace asio::experimental::awaitable_operators;
    auto guarded = [](asio::awaitable<void> task, std::chrono::milliseconds limit) -> asio::awaitable<bool> {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, limit);
        auto result = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
        co_return result.index() == 0;
    };
    if (!asio::co_spawn(task_strand(), guarded(std::move(task), limit), asio::use_future).get()) throw TimedOut();
}

// Starts `task` and gives a future of its result (the optional only because
// futures want a value type that can be made empty).
template <class T>
std::future<std::optional<T>> start_async(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> task) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(task);
    };
    return asio::co_spawn(task_strand(), wrapped(std::move(task)), asio::use_future);
}

// Sleeps inside a coroutine.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quorvex::test
