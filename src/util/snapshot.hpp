#pragma once

#include <atomic>
#include <memory>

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
        std::shared_ptr<const T> current = cell_.load(std::memory_order_acquire);
        return current ? current : empty();
    }

    void store(std::shared_ptr<const T> next) { cell_.store(std::move(next), std::memory_order_release); }
    void store(T next) { store(std::make_shared<const T>(std::move(next))); }

private:
    static const std::shared_ptr<const T>& empty() {
        // Never destroyed: readers on the runtime's threads may still ask at exit.
        static const auto* const table = new std::shared_ptr<const T>(std::make_shared<const T>());
        return *table;
    }

    std::atomic<std::shared_ptr<const T>> cell_;
};

}  // namespace quorvex::util
