#include "http/position_reads.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/structs.hpp"
#include "json/codec.hpp"
#include "redis/client/waitable.hpp"
#include "redis/positions.hpp"
#include "util/unstranded.hpp"

namespace quorvex::http {

namespace {

using Outcome = util::Result<std::shared_ptr<const StoredPositions>>;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

struct MacAndTs {
    std::uint64_t mac = 0;
    std::int64_t ts = 0;
};

// The top-level `mac` and `ts` of a stored value, read without the rest of it;
// nothing when they are not both found first. A value that reads as a whole
// position result has each key once, so what this finds is what the whole
// reading would give, at a fraction of the cost.
std::optional<MacAndTs> peek_mac_and_ts(std::string_view value) {
    json::Reader r(value);
    json::Cursor c;
    if (r.peek() != json::Kind::object || !r.begin_object(c)) return std::nullopt;
    MacAndTs found;
    bool have_mac = false;
    bool have_ts = false;
    std::string_view key;
    while (!(have_mac && have_ts)) {
        if (r.next_key(c, key) != 1) return std::nullopt;
        bool read;
        if (key == "mac" && !have_mac) read = have_mac = json::read_value(r, found.mac);
        else if (key == "ts" && !have_ts) read = have_ts = json::read_value(r, found.ts);
        else read = r.skip_value();
        if (!read) return std::nullopt;
    }
    return found;
}

// Sorted, without empty windows, overlapping ones merged.
std::vector<TsWindow> merged(std::vector<TsWindow> windows) {
    std::erase_if(windows, [](const TsWindow& w) { return w.start > w.end; });
    std::sort(windows.begin(), windows.end(), [](const TsWindow& a, const TsWindow& b) { return a.start < b.start; });
    std::vector<TsWindow> out;
    for (const TsWindow& w : windows) {
        if (!out.empty() && w.start <= out.back().end) out.back().end = std::max(out.back().end, w.end);
        else out.push_back(w);
    }
    return out;
}

bool inside_any(const std::vector<TsWindow>& windows, std::int64_t ts) {
    return std::any_of(windows.begin(), windows.end(), [ts](const TsWindow& w) { return w.start <= ts && ts <= w.end; });
}

// One request waiting for the next read of a hash.
struct Waiter {
    std::shared_ptr<redis::Waitable> wake = std::make_shared<redis::Waitable>();
    TsWindow window;
    Outcome outcome = util::Error{"the read of the stored positions was given up"};
};

// The reads of one store's hash: there is one while its reading task runs.
// A store's pool outlives the requests on it, so while requests wait, the
// address of their pool names it.
struct Flight {
    std::uint64_t id = 0;  // the task's
    const redis::RedisPool* pool = nullptr;
    std::string ns;
    std::vector<std::shared_ptr<Waiter>> pending;  // for the read not sent yet
};

// The readings of the last read of a store's hash, kept a little while after
// its task ended for the task that may follow.
struct Parked {
    std::uint64_t id = 0;  // the task's that parked them
    const redis::RedisPool* pool = nullptr;
    std::string ns;
    std::shared_ptr<const StoredPositions> readings;
};

constexpr auto kParkedFor = std::chrono::seconds(10);

struct Flights {
    std::mutex mutex;
    std::list<Flight> list;  // few: one per store that serves the route
    std::list<Parked> parked;
    std::uint64_t last_id = 0;
};

Flights& flights() {
    static auto* const flights = new Flights();  // outlives the runtime's threads
    return *flights;
}

// Under the lock.
std::list<Flight>::iterator find_flight(const redis::RedisPool& pool, std::string_view ns) {
    auto& list = flights().list;
    return std::find_if(list.begin(), list.end(), [&](const Flight& f) { return f.pool == &pool && f.ns == ns; });
}

// Under the lock.
std::list<Flight>::iterator find_flight(std::uint64_t id) {
    auto& list = flights().list;
    return std::find_if(list.begin(), list.end(), [id](const Flight& f) { return f.id == id; });
}

// Ends a reading task's flight however the task ends, also when its executor
// goes away while it waits for Redis: whoever still waits is woken with the
// outcome it holds (an error), and later requests start a new task.
class FlightEnd {
public:
    FlightEnd(std::uint64_t id, const std::vector<std::shared_ptr<Waiter>>& batch) : id_(id), batch_(batch) {}
    FlightEnd(const FlightEnd&) = delete;
    FlightEnd& operator=(const FlightEnd&) = delete;
    ~FlightEnd() {
        std::vector<std::shared_ptr<Waiter>> left;
        {
            std::lock_guard lock(flights().mutex);
            auto flight = find_flight(id_);
            if (flight != flights().list.end()) {
                left.swap(flight->pending);
                flights().list.erase(flight);
            }
            auto& parked = flights().parked;
            std::erase_if(parked, [this](const Parked& p) { return p.id == id_; });
        }
        for (const auto& waiter : batch_) waiter->wake->fire();
        for (const auto& waiter : left) waiter->wake->fire();
    }

private:
    std::uint64_t id_;
    const std::vector<std::shared_ptr<Waiter>>& batch_;
};

// What one read gives its waiters: the pairs, each value read as far as
// their windows need.
Outcome settle(util::Result<redis::FieldValuePairs> read, const std::vector<std::shared_ptr<Waiter>>& batch,
               const StoredPositions* earlier) {
    if (!read) return std::move(read).error();
    try {
        std::vector<TsWindow> windows;
        windows.reserve(batch.size());
        for (const auto& waiter : batch) windows.push_back(waiter->window);
        auto stored = std::make_shared<StoredPositions>();
        stored->pairs = std::move(*read);
        stored->keys = read_value_keys(stored->pairs, std::move(windows), earlier);
        return std::shared_ptr<const StoredPositions>(std::move(stored));
    } catch (const std::exception& e) {
        return util::Error{e.what()};
    }
}

// Sends one read after another while requests wait, each for those waiting
// when it is sent; ends when none waits. Each read reuses the readings of the
// one before (of the task before, parked, at first) for the values that have
// not changed since. The task holds a copy of the pool: a request that gives
// up waiting lets its own pool go. `address` is the pool the requests name.
asio::awaitable<void> run_reads(std::uint64_t id, const redis::RedisPool* address, redis::RedisPool pool_copy,
                                std::string ns) {
    std::optional<redis::RedisPool> pool(std::move(pool_copy));
    const redis::Store store{*pool, ns};
    std::shared_ptr<const StoredPositions> earlier;
    std::vector<std::shared_ptr<Waiter>> batch;
    const FlightEnd end(id, batch);
    {
        std::lock_guard lock(flights().mutex);
        auto& parked = flights().parked;
        const auto found =
            std::find_if(parked.begin(), parked.end(), [&](const Parked& p) { return p.pool == address && p.ns == ns; });
        if (found != parked.end()) {
            earlier = std::move(found->readings);
            parked.erase(found);
        }
    }
    for (;;) {
        batch.clear();
        {
            std::lock_guard lock(flights().mutex);
            auto flight = find_flight(id);
            batch.swap(flight->pending);
            // Together with the look that found nobody: a request from now on
            // starts a new task, which finds these readings.
            if (batch.empty()) {
                flights().list.erase(flight);
                if (earlier) flights().parked.push_back({id, address, ns, std::move(earlier)});
            }
        }
        if (batch.empty()) break;
        util::Result<redis::FieldValuePairs> read = util::Error{""};
        try {
            auto hgetall = redis::redis_hgetall(store, std::string(redis::kPositionDataKey));
            read = co_await std::move(hgetall);
        } catch (const std::exception& e) {
            read = util::Error{e.what()};
        }
        Outcome outcome = settle(std::move(read), batch, earlier.get());
        if (outcome) {
            // Of the read before only the readings are of use now; a late waiter of it builds its own answer.
            if (earlier) earlier->forget_answers();
            earlier = *outcome;
        }
        for (const auto& waiter : batch) {
            waiter->outcome = outcome;
            waiter->wake->fire();  // one that gave up already just lets it go
        }
    }
    // The parked readings go with this task's end, unless a new task took them;
    // the pool is let go at once.
    pool.reset();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer parked_for(executor, kParkedFor);
    auto [ec] = co_await parked_for.async_wait(kUseTuple);
    (void)ec;
}

// The readings of an earlier read of the hash, found by field: mostly at the
// same place, as long as Redis has not reordered the hash.
class EarlierReadings {
public:
    explicit EarlierReadings(const StoredPositions& earlier) : earlier_(earlier) {}

    // What the earlier read found for this field, if its value was the same text.
    const ValueKeys* find(std::size_t place, const std::string& field, const std::string& value) {
        if (place >= earlier_.pairs.size() || earlier_.pairs[place].first != field) {
            if (by_field_.empty()) {
                by_field_.reserve(earlier_.pairs.size());
                for (std::size_t i = 0; i < earlier_.pairs.size(); ++i) by_field_.emplace(earlier_.pairs[i].first, i);
            }
            const auto found = by_field_.find(field);
            if (found == by_field_.end()) return nullptr;
            place = found->second;
        }
        if (earlier_.pairs[place].second != value) return nullptr;
        return &earlier_.keys[place];
    }

private:
    const StoredPositions& earlier_;
    std::unordered_map<std::string_view, std::size_t> by_field_;
};

}  // namespace

std::vector<ValueKeys> read_value_keys(const redis::FieldValuePairs& pairs, std::vector<TsWindow> windows,
                                      const StoredPositions* earlier) {
    const auto asked = merged(std::move(windows));
    std::optional<EarlierReadings> known;
    if (earlier) known.emplace(*earlier);
    std::vector<ValueKeys> keys(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [field, value] = pairs[i];
        // The same text reads the same: only a value read no further than its
        // keys may need more now, when a window asked for takes it in.
        if (const ValueKeys* found = known ? known->find(i, field, value) : nullptr) {
            if (found->reading != ValueKeys::Reading::outside || !inside_any(asked, found->ts)) {
                keys[i] = *found;
                continue;
            }
        } else if (auto peeked = peek_mac_and_ts(value); peeked && !inside_any(asked, peeked->ts)) {
            // Most values of a narrow window fall outside it: judged by their
            // keys alone, they are left out whether or not the rest would read.
            keys[i] = {ValueKeys::Reading::outside, peeked->mac, peeked->ts};
            continue;
        }
        auto result = db::read_position_result(value);
        if (result) keys[i] = {ValueKeys::Reading::whole, result->pd.mac, result->pd.ts};
    }
    return keys;
}

namespace {

template <class Bytes>
Bytes join_kept(const redis::FieldValuePairs& pairs, const std::vector<ValueKeys>& keys, TsWindow window,
                const optimizer::WhiteList& white_list) {
    // The record's own `mac`, not the hash field, is what the white list judges.
    auto kept = [&](const ValueKeys& k) {
        return k.reading == ValueKeys::Reading::whole && window.start <= k.ts && k.ts <= window.end &&
               white_list.admits(k.mac);
    };
    std::size_t size = 2;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (kept(keys[i])) size += pairs[i].second.size() + 1;
    }
    Bytes out;
    out.reserve(size);
    out.push_back('[');
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!kept(keys[i])) continue;
        if (out.size() > 1) out.push_back(',');
        // As bytes of the container's own type: one block copy, not one per character.
        const auto* text = reinterpret_cast<const typename Bytes::value_type*>(pairs[i].second.data());
        out.insert(out.end(), text, text + pairs[i].second.size());
    }
    out.push_back(']');
    return out;
}

}  // namespace

std::string join_kept_positions(const redis::FieldValuePairs& pairs, const std::vector<ValueKeys>& keys,
                                TsWindow window, const optimizer::WhiteList& white_list) {
    return join_kept<std::string>(pairs, keys, window, white_list);
}

std::shared_ptr<const std::vector<std::uint8_t>> StoredPositions::answer(
    TsWindow window, const std::shared_ptr<const optimizer::WhiteList>& white_list) const {
    auto same = [&](const Built& b) {
        return b.window.start == window.start && b.window.end == window.end && b.white_list == white_list;
    };
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(built_.begin(), built_.end(), same);
        if (found != built_.end()) return found->bytes;
    }
    // Built outside the lock: the requests of other windows need not wait for it.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
        join_kept<std::vector<std::uint8_t>>(pairs, keys, window, *white_list));
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(built_.begin(), built_.end(), same);
    if (found != built_.end()) return found->bytes;
    built_.push_back({window, white_list, bytes});
    return bytes;
}

void StoredPositions::forget_answers() const {
    std::lock_guard lock(mutex_);
    built_.clear();
}

asio::awaitable<util::Result<std::shared_ptr<const StoredPositions>>> read_stored_positions(redis::Store store,
                                                                                             TsWindow window) {
    auto waiter = std::make_shared<Waiter>();
    waiter->window = window;
    std::uint64_t start = 0;  // the id of a task to start
    {
        std::lock_guard lock(flights().mutex);
        auto flight = find_flight(store.pool, store.ns);
        if (flight == flights().list.end()) {
            start = ++flights().last_id;
            flight = flights().list.insert(flights().list.end(), Flight{start, &store.pool, std::string(store.ns), {}});
        }
        flight->pending.push_back(waiter);
    }
    if (start != 0) {
        auto current = co_await asio::this_coro::executor;
        asio::co_spawn(util::unstranded(current), run_reads(start, &store.pool, store.pool, std::string(store.ns)),
                       asio::detached);
    }
    const bool woken = co_await waiter->wake->wait();
    if (!woken) co_return util::Error{"the read of the stored positions was given up"};
    co_return std::move(waiter->outcome);
}

}  // namespace quorvex::http
