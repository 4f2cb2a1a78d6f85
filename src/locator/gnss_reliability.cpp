#include "locator/gnss_reliability.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/keep_until_exit.hpp"

namespace quorvex::locator {

namespace {

// An optional "+", then decimal digits only, at most 255. Leading zeros pass;
// a blank, a "-" or anything else does not.
std::optional<std::uint8_t> read_u8(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint8_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

// Every ","-separated item as a number, or nothing when one does not read.
// "" is one empty item and a trailing "," a last empty one: both fail.
std::optional<std::vector<std::uint8_t>> read_u8_list(std::string_view text) {
    std::vector<std::uint8_t> values;
    for (;;) {
        std::size_t comma = text.find(',');
        auto value = read_u8(text.substr(0, comma));
        if (!value) return std::nullopt;
        values.push_back(*value);
        if (comma == std::string_view::npos) return values;
        text.remove_prefix(comma + 1);
    }
}

struct SettingsCell {
    std::once_flag once;
    GnssReliabilitySettings settings;
};

// One for the server's life; only the tests' reset puts a fresh one in its
// place, while a pass may be reading the one it replaces.
std::atomic<SettingsCell*> settings_cell{new SettingsCell};

SettingsCell& current_cell() { return *settings_cell.load(std::memory_order_acquire); }

}  // namespace

GnssReliabilitySettings parse_gnss_reliability_settings(const std::optional<std::string>& nops_reliabilities,
                                                        const std::optional<std::string>& nops_change_count,
                                                        const std::optional<std::string>& hdop_threshold) {
    GnssReliabilitySettings settings;
    if (nops_reliabilities) {
        if (auto list = read_u8_list(*nops_reliabilities)) settings.nops_reliabilities = std::move(*list);
    }
    if (nops_change_count) {
        auto pair = read_u8_list(*nops_change_count);
        if (pair && pair->size() == 2) {
            settings.nops_change_threshold = (*pair)[0];
            settings.nops_rise_reliability = (*pair)[1];
        }
    }
    if (hdop_threshold) {
        if (auto value = read_u8(*hdop_threshold)) settings.hdop_threshold = *value;
    }
    return settings;
}

void gnss_reliability_init(const std::optional<std::string>& nops_reliabilities,
                           const std::optional<std::string>& nops_change_count,
                           const std::optional<std::string>& hdop_threshold) {
    SettingsCell& cell = current_cell();
    std::call_once(cell.once, [&] {
        cell.settings = parse_gnss_reliability_settings(nops_reliabilities, nops_change_count, hdop_threshold);
    });
}

const GnssReliabilitySettings& gnss_reliability_settings() { return current_cell().settings; }

void reset_gnss_reliability_for_tests() {
    // The cell let go is kept: a pass may still read the settings it holds.
    util::keep_until_exit(
        std::unique_ptr<SettingsCell>(settings_cell.exchange(new SettingsCell, std::memory_order_acq_rel)));
}

std::uint8_t gnss_reliability_score(const GnssReliabilitySettings& settings, std::uint8_t old_nops,
                                    std::uint8_t nops, std::uint8_t hdop) {
    if (hdop > settings.hdop_threshold) return 0;
    const unsigned change = old_nops > nops ? old_nops - nops : nops - old_nops;
    if (change >= settings.nops_change_threshold) return old_nops < nops ? settings.nops_rise_reliability : 0;
    const auto& levels = settings.nops_reliabilities;
    for (std::size_t k = levels.size(); k-- > 0;) {
        // A list longer than 253 items would run past the 8-bit score: the
        // score stays at its top instead of wrapping round to a low one.
        if (levels[k] < change) return static_cast<std::uint8_t>(std::min<std::size_t>(k + 2, 255));
    }
    return 0;
}

std::uint8_t gnss_reliability_score(std::uint8_t old_nops, std::uint8_t nops, std::uint8_t hdop) {
    return gnss_reliability_score(current_cell().settings, old_nops, nops, hdop);
}

}  // namespace quorvex::locator
