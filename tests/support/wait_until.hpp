#pragma once

#include <chrono>
#include <thread>

// Tests wait for what they observe, never for a fixed time: the predicate is
// polled until it holds or the deadline passes, so a slow machine only makes a
// passing test slower and a fast one never races it.
namespace quorvex::test {

// True once `predicate()` held; false when `limit` passed first (the caller
// asserts on the result and on what it was waiting for).
template <class Predicate>
bool wait_until(Predicate&& predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::microseconds(200);
    while (true) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(10)) pause *= 2;
    }
}

}  // namespace quorvex::test
