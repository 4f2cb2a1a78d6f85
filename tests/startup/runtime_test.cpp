// The runtime's thread counts follow the CPUs the process may use, so that a
// server pinned beside its Redis does not crowd it.
#include <sched.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "startup/startup.hpp"

namespace quorvex::startup {
namespace {

// Narrows the calling thread's affinity to the first `count` CPUs it may use,
// and puts the mask back at the end.
class NarrowedAffinity {
public:
    explicit NarrowedAffinity(int count) {
        CPU_ZERO(&original_);
        if (sched_getaffinity(0, sizeof original_, &original_) != 0) throw std::runtime_error("sched_getaffinity");
        cpu_set_t narrowed;
        CPU_ZERO(&narrowed);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (!CPU_ISSET(cpu, &original_)) continue;
            CPU_SET(cpu, &narrowed);
            ++taken;
        }
        if (sched_setaffinity(0, sizeof narrowed, &narrowed) != 0) throw std::runtime_error("sched_setaffinity");
    }
    ~NarrowedAffinity() { sched_setaffinity(0, sizeof original_, &original_); }

    static int available() {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        return CPU_COUNT(&set);
    }

private:
    cpu_set_t original_;
};

TEST(RuntimeThreads, CountTheCpusTheProcessMayUseNotEveryCpuOfTheMachine) {
    const int all = NarrowedAffinity::available();
    ASSERT_GE(all, 1);
    EXPECT_EQ(worker_count(), static_cast<unsigned>(all));
    {
        NarrowedAffinity one(1);
        EXPECT_EQ(available_cpus(), 1u);
        EXPECT_EQ(worker_count(), 1u);
        EXPECT_EQ(stream_worker_count(), 1u);
    }
    if (all >= 2) {
        NarrowedAffinity two(2);
        EXPECT_EQ(worker_count(), 2u);
        EXPECT_EQ(stream_worker_count(), 1u);
    }
    // Three eighths of eight, rounded.
    if (all >= 8) {
        NarrowedAffinity eight(8);
        EXPECT_EQ(worker_count(), 8u);
        EXPECT_EQ(stream_worker_count(), 3u);
    }
    EXPECT_EQ(worker_count(), static_cast<unsigned>(all));
}

}  // namespace
}  // namespace quorvex::startup
