#pragma once

#include <exception>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace quorvex::test {

// A thread for a test's side work, beside its own. An exception that ends the
// work (a timed-out wait, a refused connection) fails the test instead of
// ending the process, and the thread is joined when the object goes, also
// when a failed ASSERT leaves the test early; the work must then come to its
// end by itself (its waits have limits).
class TestThread {
public:
    template <class Work>
    explicit TestThread(Work work)
        : thread_([work = std::move(work)]() mutable {
              try {
                  work();
              } catch (const std::exception& error) {
                  ADD_FAILURE() << "a test thread ended by an exception: " << error.what();
              } catch (...) {
                  ADD_FAILURE() << "a test thread ended by an exception";
              }
          }) {}

    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::jthread thread_;
};

}  // namespace quorvex::test
