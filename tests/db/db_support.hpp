#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

// The history-sink tests run their coroutines on a multi-threaded io_context,
// as the server does, and wait for each from the test body.
namespace quorvex::test {

// Four threads for the whole test process: flush tasks and redirect
// publishers started in a test keep running on it.
inline boost::asio::io_context& db_io() {
    struct Runtime {
        boost::asio::io_context* context = new boost::asio::io_context;  // never destroyed: tasks outlive tests
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context->get_executor()};
        std::vector<std::thread> threads;
        Runtime() {
            for (int i = 0; i < 4; ++i) threads.emplace_back([this] { context->run(); });
        }
        // Stops the threads before the process's statics go; pending tasks are left as they are.
        ~Runtime() {
            context->stop();
            for (auto& thread : threads) thread.join();
        }
    };
    static Runtime runtime;
    return *runtime.context;
}

// Runs the coroutine on db_io() and waits for its result; throws when it takes longer than `limit`.
template <class T>
T run_db(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if constexpr (std::is_void_v<T>) {
        auto future = boost::asio::co_spawn(db_io(), std::move(task), boost::asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine timed out");
        future.get();
    } else {
        // use_future wants a default-constructible result; results are not.
        auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        auto future = boost::asio::co_spawn(db_io(), wrapped(std::move(task)), boost::asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine timed out");
        return std::move(*future.get());
    }
}

}  // namespace quorvex::test
