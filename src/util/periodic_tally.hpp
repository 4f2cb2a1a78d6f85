#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

// A repeating occurrence told once per key and period, and at each period's
// end how often it recurred meanwhile: a sender that repeats itself thousands
// of times a second costs a line a minute, not a line per message. The keys
// followed at once are bounded, since senders come and go; beyond the bound,
// occurrences of keys not followed share one tally of their own.
namespace quorvex::util {

class PeriodicTally {
public:
    using Clock = std::chrono::steady_clock;

    PeriodicTally(Clock::duration period, std::size_t capacity);

    struct Noted {
        bool tell = false;         // the first of its period: to be told now
        bool start_watch = false;  // no watch is running: the caller starts one, which calls take_due
    };
    Noted note(std::uint64_t key, Clock::time_point now);

    // A period that ended with repeats; `key` is meaningless when `others`.
    struct Due {
        std::uint64_t key = 0;
        bool others = false;
        std::uint64_t repeats = 0;
    };
    struct Taken {
        std::vector<Due> due;
        // When to look again; none when nothing is followed any more: the
        // watch ends, and the next note asks for a new one.
        std::optional<Clock::time_point> next;
    };
    // Periods over by `now`: one with repeats is handed back and a new period
    // begins for its key at once, so a key that keeps recurring is told once
    // per period; one without repeats lets its key go.
    Taken take_due(Clock::time_point now);

    std::size_t followed() const;

private:
    struct Entry {
        Clock::time_point start;
        std::uint64_t repeats = 0;
    };
    struct Ending {
        Clock::time_point at;
        std::uint64_t key;
        bool others;
    };
    // Under mutex_.
    void add_ending(const Ending& ending);
    bool take_one(const Ending& ending, std::vector<Due>& due);

    const Clock::duration period_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::optional<Entry> others_;
    // Period ends in time order: every period is as long as the next.
    std::deque<Ending> endings_;
    bool watched_ = false;
};

}  // namespace quorvex::util
