#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace quorvex::util {

// A process-wide settings table that readers see as an immutable snapshot and
// the loader replaces whole. A reader keeps the snapshot it loaded for as long
// as it needs it, so no lock is held across its work; a replaced table is
// dropped when its last reader lets go.
template <class T>
class Snapshot {
public:
    // Empty until the first store.
    std::shared_ptr<const T> load() const {
        std::shared_ptr<const T> current = read();
        return current ? current : empty();
    }

    void store(std::shared_ptr<const T> next) {
#ifdef __SANITIZE_THREAD__
        // The replaced table goes with `next`, once the lock is let go.
        std::lock_guard lock(mutex_);
        cell_.swap(next);
#else
        cell_.store(std::move(next), std::memory_order_release);
#endif
    }
    void store(T next) { store(std::make_shared<const T>(std::move(next))); }

private:
    static const std::shared_ptr<const T>& empty() {
        // Never destroyed: readers on the runtime's threads may still ask at exit.
        static const auto* const table = new std::shared_ptr<const T>(std::make_shared<const T>());
        return *table;
    }

#ifdef __SANITIZE_THREAD__
    // libstdc++ 12's atomic shared_ptr lets its lock bit go with a relaxed
    // subtraction, so the thread sanitizer sees no order between a reader and
    // the next writer. Behind a mutex the order is one it can see, and a read
    // racing the table's own destruction is still reported.
    std::shared_ptr<const T> read() const {
        std::lock_guard lock(mutex_);
        return cell_;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const T> cell_;
#else
    std::shared_ptr<const T> read() const { return cell_.load(std::memory_order_acquire); }

    std::atomic<std::shared_ptr<const T>> cell_;
#endif
};

}  // namespace quorvex::util
