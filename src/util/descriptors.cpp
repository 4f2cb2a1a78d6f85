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

}  // namespace quorvex::util
