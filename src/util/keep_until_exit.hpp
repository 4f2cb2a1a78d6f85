#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace quorvex::util {

// Holds what a reset between tests lets go while a task may still use it:
// freed by nothing, reachable until the process exits. The server never lets
// such things go, so it has nothing to keep.
template <class T>
void keep_until_exit(std::unique_ptr<T> object) {
    if (!object) return;
    static auto* const mutex = new std::mutex;
    static auto* const kept = new std::vector<std::unique_ptr<T>>;
    std::lock_guard lock(*mutex);
    kept->push_back(std::move(object));
}

}  // namespace quorvex::util
