/*
 * Maps each optimizer setting key to a function that parses its stored JSON and swaps the result
 * into the matching table. kSettingTables is the single list behind everything else. find_table
 * scans it by exact key, and kOptimizerSettingKeys copies its keys in the same order.
 * load_optimizer_setting parses text it is given, while reload_optimizer first reads that text
 * from Redis. Every loader returns false before touching its table when parsing fails, so the
 * previous table stays in place.
 */
#include "optimizer/reload.hpp"

#include <cstdint>
#include <vector>

#include "json/codec.hpp"
#include "optimizer/boundary.hpp"
#include "optimizer/fence_detector.hpp"
#include "optimizer/gps_limiter.hpp"
#include "optimizer/height_projector.hpp"
#include "optimizer/room_boundary.hpp"
#include "optimizer/rssi_locator_conf.hpp"
#include "optimizer/smooth_boundary.hpp"
#include "optimizer/white_list.hpp"

namespace quorvex::optimizer {

namespace {

// Parses one whole document of the key's type and hands it to its loader;
// false when it does not parse.
using SettingLoader = bool (*)(std::string_view text);

struct SettingTable {
    std::string_view key;
    SettingLoader load;
};

// The template takes the record type and the loader function, so each list key gets its own
// instance matching the SettingLoader signature.
template <class Record, void (*Loader)(std::vector<Record>)>
bool load_list(std::string_view text) {
    auto list = json::from_json<std::vector<Record>>(text);
    if (!list) return false;
    Loader(std::move(*list));
    return true;
}

bool load_rssi_locator_conf(std::string_view text) {
    auto conf = read_rssi_locator_conf(text);
    if (!conf) return false;
    set_rssi_locator_conf(std::move(*conf));
    return true;
}

bool load_smooth_boundary_text(std::string_view text) {
    auto boundaries = read_smooth_boundaries(text);
    if (!boundaries) return false;
    load_smooth_boundaries(std::move(*boundaries));
    return true;
}

bool load_room_boundary_text(std::string_view text) {
    auto rooms = read_room_boundaries(text);
    if (!rooms) return false;
    load_room_boundaries(std::move(*rooms));
    return true;
}

// The white list numbers are wrapped in a WhiteList before being stored, rather than going through
// a list loader.
bool load_white_list(std::string_view text) {
    auto macs = json::from_json<std::vector<std::uint64_t>>(text);
    if (!macs) return false;
    WHITE_LIST.store(WhiteList(std::move(*macs)));
    return true;
}

// In the order the start-up loads them.
constexpr std::array<SettingTable, 8> kSettingTables{{
    {"areas", load_list<geo::Area, load_height_projector>},
    {"fences", load_list<geo::Fence, load_fence_detector>},
    {"boundaries", load_list<geo::Fence, load_boundaries>},
    {"smooth_boundaries", load_smooth_boundary_text},
    {"room_boundaries", load_room_boundary_text},
    {"gps_limiters", load_list<geo::Fence, load_gps_limiters>},
    {"rssi_locator_conf", load_rssi_locator_conf},
    {"white_list", load_white_list},
}};

// This is a linear scan of the eight entries using exact byte comparison; an unknown key yields
// nullptr.
const SettingTable* find_table(std::string_view key) {
    for (const SettingTable& table : kSettingTables) {
        if (table.key == key) return &table;
    }
    return nullptr;
}

}  // namespace

// The keys are copied from kSettingTables at start, so their order always follows the table's.
const std::array<std::string_view, 8> kOptimizerSettingKeys = [] {
    std::array<std::string_view, 8> keys;
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kSettingTables[i].key;
    return keys;
}();

bool load_optimizer_setting(std::string_view key, std::string_view text) {
    const SettingTable* table = find_table(key);
    return table && table->load(text);
}

boost::asio::awaitable<void> reload_optimizer(redis::Store store, std::string_view key) {
    const SettingTable* table = find_table(key);
    if (!table) co_return;
    // A copy of the table's own static key is sent, not the caller's view.
    auto read = redis::redis_get(store, std::string(table->key));
    auto stored = co_await std::move(read);
    // The outer check catches a store error and the inner one an absent key; either returns
    // without changes.
    if (!stored || !*stored) co_return;
    // The result is dropped here; a document that fails to parse leaves the table as it was.
    table->load(**stored);
}

}  // namespace quorvex::optimizer
