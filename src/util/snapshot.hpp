#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace quorvex::util {

// A process-wide settings table that readers see as an immutable snapshot and
// the loader replaces whole. A reader keeps the snapshot it loaded for as long
// as it needs it, so no lock is held across its work; a replaced table is
// dropped when its last reader lets go.
//
// The table's handle sits behind a lock bit of its own, held only while the
// handle is copied or swapped. Not std::atomic<std::shared_ptr>: libstdc++ 12
// lets its lock bit go with a relaxed subtraction after a load, so a reader's
// read of the handle is not ordered before the next store's write of it. On a
// weakly ordered CPU the reader can then pair one table's pointer with
// another's count. Not std::mutex either: the report road reads several
// tables per report on every thread, and a lock bit costs one exchange and
// one plain store where the mutex costs two calls.
template <class T>
class Snapshot {
public:
    // Empty until the first store.
    std::shared_ptr<const T> load() const {
        std::shared_ptr<const T> current;
        {
            const Held held(locked_);
            current = cell_;
        }
        return current ? current : empty();
    }

    void store(std::shared_ptr<const T> next) {
        {
            const Held held(locked_);
            cell_.swap(next);
        }
        // `next` now holds the replaced table, released here, outside the
        // lock: its destructor may be long and readers wait on the bit.
    }
    void store(T next) { store(std::make_shared<const T>(std::move(next))); }

private:
    // The bit is taken with an acquire exchange and let go with a release
    // store. Each holder's let-go is the value the next holder's exchange
    // reads, so under the C++20 rules the one synchronizes with the other
    // (no read-modify-write needs to lie in between): every read of `cell_`
    // happens before the next write of it, and every write before the next
    // read, the table's contents included. On AArch64 that is an acquiring
    // swap (or an ldaxr/stxr pair) and an stlr, which order exactly that.
    class Held {
    public:
        explicit Held(std::atomic<bool>& locked) : locked_(locked) {
            while (locked_.exchange(true, std::memory_order_acquire)) {
                // Watch the bit with plain loads until it is let go, so that
                // the waiters do not take its cache line from the holder.
                // A holder holds for a copy of two words; one preempted
                // meanwhile is waited out by giving the CPU away.
                for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
                    if (spins < 64) {
                        relax();
                    } else {
                        std::this_thread::yield();
                    }
                }
            }
        }
        ~Held() { locked_.store(false, std::memory_order_release); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        static void relax() {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield" ::: "memory");
#endif
        }

        std::atomic<bool>& locked_;
    };

    static const std::shared_ptr<const T>& empty() {
        // Never destroyed: readers on the runtime's threads may still ask at exit.
        static const auto* const table = new std::shared_ptr<const T>(std::make_shared<const T>());
        return *table;
    }

    mutable std::atomic<bool> locked_{false};
    std::shared_ptr<const T> cell_;  // read and written only while `locked_` is held
};

}  // namespace quorvex::util
