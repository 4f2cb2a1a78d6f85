#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "optimizer/white_list.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"

// GET /positions reads the whole hash `position_data`: megabytes that Redis
// serves to one reader at a time. Requests that wait together share one read,
// sent only after each of them came, so every answer still shows the hash at
// one moment after its request arrived; and each stored value is read once per
// read of the hash, not once per request.
namespace quorvex::http {

namespace asio = boost::asio;

// An inclusive window on a position's `ts`; empty when `start` > `end`.
struct TsWindow {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// What the reading of one stored value found.
struct ValueKeys {
    enum class Reading : std::uint8_t {
        unreadable,  // not one whole PositionResult
        whole,       // one whole PositionResult, whose `mac` and `ts` these are
        // Its `mac` and `ts` came first and the `ts` lies outside every window
        // asked for, so the rest was not read: no answer keeps it, whole or not.
        outside,
    };
    Reading reading = Reading::unreadable;
    std::uint64_t mac = 0;
    std::int64_t ts = 0;
};

// One read of the hash: its pairs in the reply's order, and what each value holds.
struct StoredPositions {
    redis::FieldValuePairs pairs;
    std::vector<ValueKeys> keys;  // one per pair

    // The answer for a window and a white list, built once for every request
    // of this read that asks with both: the bytes of join_kept_positions.
    std::shared_ptr<const std::vector<std::uint8_t>> answer(
        TsWindow window, const std::shared_ptr<const optimizer::WhiteList>& white_list) const;
    // Lets go of the answers built so far.
    void forget_answers() const;

private:
    struct Built {
        TsWindow window;
        std::shared_ptr<const optimizer::WhiteList> white_list;
        std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    };
    mutable std::mutex mutex_;
    mutable std::vector<Built> built_;
};

// Reads each value as far as the windows need: wholly unless its own keys
// already place it outside all of them. A value whose field holds the same
// text in `earlier` (a read of the same hash before) takes its reading from
// there rather than reading it again.
std::vector<ValueKeys> read_value_keys(const redis::FieldValuePairs& pairs, std::vector<TsWindow> windows,
                                       const StoredPositions* earlier = nullptr);

// "[" + the values whose reading is whole, whose `ts` lies in the window and
// whose own `mac` the white list admits, as stored and in order, joined with
// "," + "]". `keys` must have been read for a set of windows holding `window`.
std::string join_kept_positions(const redis::FieldValuePairs& pairs, const std::vector<ValueKeys>& keys,
                                TsWindow window, const optimizer::WhiteList& white_list);

// The hash `position_data` of the store, read by one HGETALL sent after this
// call began and shared with every request of the same store waiting when it
// is sent; its values are read for all their windows, reusing the readings of
// the read before while reads follow each other. The error of a failed read
// goes to each of them.
asio::awaitable<util::Result<std::shared_ptr<const StoredPositions>>> read_stored_positions(redis::Store store,
                                                                                             TsWindow window);

}  // namespace quorvex::http
