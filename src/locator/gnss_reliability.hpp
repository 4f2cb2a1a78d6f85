#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The reliability score of a weak satellite fix, from the change in the number
// of satellites since the device's last report and from the dilution.
namespace quorvex::locator {

struct GnssReliabilitySettings {
    // Walked from the end; never empty.
    std::vector<std::uint8_t> nops_reliabilities{10, 15, 20, 25};
    std::uint8_t nops_change_threshold = 10;   // a change at least this large is a jump
    std::uint8_t nops_rise_reliability = 5;    // the score of such a jump upwards
    std::uint8_t hdop_threshold = 10;          // a dilution above it scores 0
    bool operator==(const GnssReliabilitySettings&) const = default;
};

// The three settings from their configuration texts (absent: unset). A text
// that does not read gives that setting's default, without a word: these are
// tuning knobs, and a typo must not stop the server.
GnssReliabilitySettings parse_gnss_reliability_settings(const std::optional<std::string>& nops_reliabilities,
                                                        const std::optional<std::string>& nops_change_count,
                                                        const std::optional<std::string>& hdop_threshold);

// Sets the process-wide settings once, at start-up, before any report is
// located; a later call leaves the first values in place. Until then the
// defaults apply.
void gnss_reliability_init(const std::optional<std::string>& nops_reliabilities,
                           const std::optional<std::string>& nops_change_count,
                           const std::optional<std::string>& hdop_threshold);

// The process-wide settings.
const GnssReliabilitySettings& gnss_reliability_settings();

// Back to the defaults, with the next init taking effect again, as the process
// started. Only tests call it, between cases, while nothing locates.
void reset_gnss_reliability_for_tests();

// The score of a fix with `nops` satellites and dilution `hdop` after a report
// with `old_nops`. Allocation-free.
std::uint8_t gnss_reliability_score(const GnssReliabilitySettings& settings, std::uint8_t old_nops,
                                    std::uint8_t nops, std::uint8_t hdop);
std::uint8_t gnss_reliability_score(std::uint8_t old_nops, std::uint8_t nops, std::uint8_t hdop);

}  // namespace quorvex::locator
