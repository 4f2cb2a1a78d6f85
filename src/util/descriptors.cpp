#include "util/descriptors.hpp"

#include <sys/resource.h>

namespace quorvex::util {

std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is not a value the kernel takes for the soft one.
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            raised.rlim_cur = 1 << 20;
            (void)::setrlimit(RLIMIT_NOFILE, &raised);
        }
    }
    return descriptor_limit();
}

std::size_t connections_within(std::size_t limit, std::size_t reserve) {
    return limit > reserve * 2 ? limit - reserve : limit / 2;
}

std::shared_ptr<ConnectionBudget> ConnectionBudget::within_descriptor_limit() {
    return std::make_shared<ConnectionBudget>(connections_within(descriptor_limit(), kDescriptorReserve));
}

std::optional<Counted> ConnectionBudget::take(std::shared_ptr<std::atomic<std::size_t>> listener) {
    // Two listeners take places from their own threads: a place is claimed
    // first and given back when it was the one too many.
    if (used_->fetch_add(1, std::memory_order_relaxed) >= places_) {
        used_->fetch_sub(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    listener->fetch_add(1, std::memory_order_relaxed);
    return Counted(std::move(listener), used_);
}

}  // namespace quorvex::util
