// Any bytes as the body of a 0x0200 location report (with every item kind), and
// as the data of a kind 0x80 compact location frame.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "kq4g/parse_0200.hpp"

// Feeds each fuzz input to two location decoders: first as the body of a location-report frame,
// then as the data of a compact location frame. Any decoded position that breaks a bound the
// locator relies on aborts the run through check. The initializer runs once before any input and
// silences the parser's logger while keeping its debug formatting live.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorvex::fuzz::log_to_nowhere("quorvex::kq4g::parse_0200");
    return 0;
}

namespace {

// What every decoded position promises the locator.
void check_position(const quorvex::db::PositionData& pd) {
    using quorvex::fuzz::check;
    // A NaN in only one of the two coordinates aborts, because a missing fix must drop latitude
    // and longitude together.
    check(std::isnan(pd.latitude) == std::isnan(pd.longitude), "coordinates dropped together");
    check(std::isnan(pd.latitude) || (std::fabs(pd.latitude) <= 90.0 && std::fabs(pd.longitude) <= 180.0),
          "coordinates in range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex;
    parsers::jt808::Jt808Frame report;
    report.msg_id = parsers::jt808::kLocationReport;
    // A fixed device number, since only the body varies.
    report.mac = 13800138000;
    report.body.assign(data, data + size);
    if (const auto source = kq4g::parse_location_report(report)) {
        check_position(source->pd);
        fuzz::check(source->pd.sos <= 3, "sos from two alarm bits");
        // The beacon count may not exceed a quarter of the body length, so a 40-byte body yields
        // at most 10 beacons.
        if (source->rssi_beacons) fuzz::check(source->rssi_beacons->size() <= size / 4, "beacons bounded by the body");
        if (source->vq_pds) fuzz::check(source->vq_pds->size() == 1, "at most one engine position");
        (void)db::debug_text(*source);
    }

    parsers::tm7e::Tm7eFrame compact;
    compact.kind = parsers::tm7e::kKindLocation;
    compact.addr = 0x0203;
    compact.data = std::span<const std::uint8_t>(data, size);
    if (const auto source = kq4g::parse_7e_location(compact, 0)) {
        check_position(source->pd);
        fuzz::check(source->pd.reliability == 0 || source->pd.reliability == 5, "compact reliability");
    }
    return 0;
}
