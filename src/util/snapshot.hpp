#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quorvex::util {

// A process-wide settings table that readers see as an immutable snapshot and
// the loader replaces whole. A reader keeps the snapshot it loaded for as long
// as it needs it, so no lock is held across its work; a replaced table is
// dropped when its last reader lets go.
//
// The table's handle sits behind a mutex, held only while the handle is
// copied or swapped. Not std::atomic<std::shared_ptr>: libstdc++ 12 lets its
// lock bit go with a relaxed subtraction after a load, so a reader's read of
// the handle is not ordered before the next store's write of it, and on a
// weakly ordered CPU the reader can pair one table's pointer with another's
// count. Each unlock of a mutex synchronizes with the next lock of it, so
// here every read of the handle happens before the next write and every write
// (the table's contents with it) before the next read, on any CPU. A lock bit
// of our own (an acquire exchange and a release store) is as sound; measured
// on the reads alone, the mutex was faster both alone and with eight threads
// reading at once, where its waiters sleep rather than take turns at the line.
template <class T>
class Snapshot {
public:
    // Empty until the first store.
    std::shared_ptr<const T> load() const {
        std::shared_ptr<const T> current;
        {
            std::lock_guard lock(mutex_);
            current = cell_;
        }
        return current ? current : empty();
    }

    void store(std::shared_ptr<const T> next) {
        {
            std::lock_guard lock(mutex_);
            cell_.swap(next);
        }
        // `next` now holds the replaced table, released here, outside the
        // lock: its destructor may be long and readers wait on the mutex.
    }
    void store(T next) { store(std::make_shared<const T>(std::move(next))); }

private:
    static const std::shared_ptr<const T>& empty() {
        // Never destroyed: readers on the runtime's threads may still ask at exit.
        static const auto* const table = new std::shared_ptr<const T>(std::make_shared<const T>());
        return *table;
    }

    mutable std::mutex mutex_;       // constexpr-constructed: the tables stay constant-initialized
    std::shared_ptr<const T> cell_;  // read and written only under `mutex_`
};

}  // namespace quorvex::util
