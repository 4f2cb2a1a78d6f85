/*
 * Occurrences are counted per key in periods of fixed length. The first note of a key opens a
 * period and puts its end into `endings_`, kept in time order. Later notes only raise `repeats`.
 * take_due pops every end that has passed: take_one hands back a period with repeats and starts
 * the next one at once, and drops a key whose period had none. Once `capacity_` keys are followed,
 * keys that are not followed share the `others_` entry. `watched_` records whether the caller has
 * a watch running: note asks for one when none runs, and take_due ends it when no period is left.
 * Every public call holds `mutex_`.
 */
#include "util/periodic_tally.hpp"

#include <algorithm>

namespace quorvex::util {

PeriodicTally::PeriodicTally(Clock::duration period, std::size_t capacity) : period_(period), capacity_(capacity) {}

// upper_bound puts the new end after every end with the same time, so ends that fall together are
// taken in the order they were added.
void PeriodicTally::add_ending(const Ending& ending) {
    // Nearly always the latest: callers' clocks read a moment apart, renewals a period after their start.
    const auto place = std::upper_bound(endings_.begin(), endings_.end(), ending.at,
                                        [](Clock::time_point at, const Ending& other) { return at < other.at; });
    endings_.insert(place, ending);
}

PeriodicTally::Noted PeriodicTally::note(std::uint64_t key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Noted noted;
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        ++found->second.repeats;
    } else if (entries_.size() < capacity_) {
        entries_.emplace(key, Entry{now, 0});
        add_ending(Ending{now + period_, key, false});
        noted.tell = true;
    } else if (others_) {
        ++others_->repeats;
    } else {
        others_ = Entry{now, 0};
        // The shared entry's end carries key 0; take_one finds its entry through the `others`
        // flag, never through the key.
        add_ending(Ending{now + period_, 0, true});
        noted.tell = true;
    }
    // Any note, a repeat included, asks for a watch while none runs, so the caller starts at most
    // one at a time.
    if (!watched_) {
        watched_ = true;
        noted.start_watch = true;
    }
    return noted;
}

bool PeriodicTally::take_one(const Ending& ending, std::vector<Due>& due) {
    Entry* entry = nullptr;
    if (ending.others) {
        if (others_) entry = &*others_;
    } else if (auto found = entries_.find(ending.key); found != entries_.end()) {
        entry = &found->second;
    }
    // Only an end that matches the entry's current period counts; false also keeps take_due from
    // adding another end for it.
    if (entry == nullptr || entry->start + period_ != ending.at) return false;  // an ending made stale
    if (entry->repeats == 0) {
        if (ending.others) {
            others_.reset();
        } else {
            entries_.erase(ending.key);
        }
        return false;
    }
    due.push_back(Due{ending.key, ending.others, entry->repeats});
    entry->repeats = 0;
    // The next period starts where this one ended, not at `now`, so the ends stay on a fixed grid:
    // with a 60 s period begun at 10 s they fall at 70 s and 130 s even when take_due runs at 75
    // s.
    entry->start = ending.at;
    return true;
}

PeriodicTally::Taken PeriodicTally::take_due(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Taken taken;
    while (!endings_.empty() && endings_.front().at <= now) {
        const Ending ending = endings_.front();
        endings_.pop_front();
        // If take_due runs more than a period late, the new end is already at or before `now` and
        // is popped in this same loop; with no repeats since, its key is dropped.
        if (take_one(ending, taken.due)) add_ending(Ending{ending.at + period_, ending.key, ending.others});
    }
    // Clearing `watched_` here makes the next note ask the caller for a new watch.
    if (endings_.empty()) {
        watched_ = false;
    } else {
        taken.next = endings_.front().at;
    }
    return taken;
}

// The shared entry counts as one key, however many keys it covers.
std::size_t PeriodicTally::followed() const {
    std::lock_guard lock(mutex_);
    return entries_.size() + (others_ ? 1 : 0);
}

}  // namespace quorvex::util
