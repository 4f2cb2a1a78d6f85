/*
 * Collapses a server's run of command time-outs into one ERROR line when the run starts and one
 * when it ends. A single TimeoutReports, never freed, keeps one episode per target under a mutex.
 * Time-outs open or extend an episode; an answered command closes it once the latest time-out is a
 * second old. An atomic count of open episodes lets answered skip the lock while none is open.
 */
#include "redis/client/timeouts.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "util/log.hpp"

namespace quorvex::redis {

namespace {

constexpr auto& log = util::log::logger<"quorvex::redis">;

constexpr std::string_view kTimedOut = "Redis command timed out";

// A server that lapses a command now and then while it answers the rest keeps
// its episode open instead of opening one per lapse.
constexpr std::chrono::steady_clock::duration kQuiet = std::chrono::seconds(1);

class TimeoutReports {
public:
    void timed_out(const std::string& target, std::string_view text, std::size_t count) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        // try_emplace makes a zeroed episode only for a target that has none, so only the first
        // time-out of an episode is logged; a count of 0 never reaches here.
        auto [found, fresh] = episodes_.try_emplace(target);
        Episode& episode = found->second;
        episode.count += count;
        episode.last = now;
        if (!fresh) return;
        episode.began = now;
        open_.fetch_add(1, std::memory_order_relaxed);
        log().error("{} from {}", text, target);
    }

    void answered(const std::string& target) {
        if (open_.load(std::memory_order_relaxed) == 0) return;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        const auto found = episodes_.find(target);
        // A reply within a second of the latest time-out leaves the episode open. With time-outs
        // at 0 s and 0.4 s, a reply at 0.9 s keeps the episode open, while a reply at 1.5 s closes
        // it and logs 2 commands in 0.4 s, the span from the first time-out to the last.
        if (found == episodes_.end() || now - found->second.last < kQuiet) return;
        const Episode& episode = found->second;
        const double seconds = std::chrono::duration<double>(episode.last - episode.began).count();
        log().error("Redis at {} answers again: {} commands timed out in {:.1f} s", target, episode.count, seconds);
        episodes_.erase(found);
        open_.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    struct Episode {
        std::size_t count = 0;
        std::chrono::steady_clock::time_point began;
        std::chrono::steady_clock::time_point last;
    };
    std::atomic<std::size_t> open_{0};
    std::mutex mutex_;
    std::map<std::string, Episode> episodes_;  // one per server: as many as the process talks to
};

TimeoutReports& timeout_reports() {
    static auto* const reports = new TimeoutReports();  // outlives every link
    return *reports;
}

}  // namespace

void report_command_timeouts(const std::string& target, std::string_view text, std::size_t count) {
    if (count > 0) timeout_reports().timed_out(target, text, count);
}

void report_command_answered(const std::string& target) { timeout_reports().answered(target); }

bool is_command_timeout(const util::Error& error) { return error.message.starts_with(kTimedOut); }

}  // namespace quorvex::redis
