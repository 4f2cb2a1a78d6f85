// Any bytes as a device frame that an NB-IoT gateway relays: the report
// modes, the result commands and the custom values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "kqnb/device_frame.hpp"
#include "parsers/tm7e.hpp"

// Decodes every input as a gateway-relayed device frame and cross-checks the result against the
// plain tm7e parser run on the same bytes. A decoded position must carry the frame's address as
// its device number and keep its coordinates paired and in range. It may never come together with
// an event or custom values.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex;
    // Built once per process from fixed text, so every input is decoded against the same engine
    // tables.
    static const optimizer::VqTables tables =
        optimizer::parse_vq_tables(std::string("1:113.9,22.5,10,0"), std::nullopt, std::string("1:200,100,60,50"));
    // The comma expression makes log_to_nowhere run exactly once, during the static's
    // initialization on the first input.
    static const bool quiet = (fuzz::log_to_nowhere("quorvex::kqnb::parse_7e"), true);
    (void)quiet;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto outcome = kqnb::decode_nb_device_frame(bytes, &tables);
    // Parsed separately so the decoder's outcome can be compared with the frame's own fields.
    const auto frame = parsers::tm7e::parse_tm7e(bytes);
    if (outcome.source) {
        fuzz::check(frame.has_value(), "a source comes from a frame");
        const auto& pd = outcome.source->pd;
        // Dereferencing frame is reached only after the check above, which aborts when the frame
        // is empty.
        fuzz::check(pd.mac == frame->addr, "the device number is the frame's address");
        fuzz::check(std::isnan(pd.latitude) == std::isnan(pd.longitude), "coordinates go together");
        fuzz::check(!std::isnan(pd.latitude) || pd.located_by == 0, "no coordinates, no located_by");
        fuzz::check(std::isnan(pd.latitude) || (std::fabs(pd.latitude) <= 90 && std::fabs(pd.longitude) <= 180),
                    "coordinates in range");
        if (outcome.source->rssi_beacons) fuzz::check(!outcome.source->rssi_beacons->empty(), "no empty beacon list");
        if (outcome.source->vq_pds) fuzz::check(outcome.source->vq_pds->size() == 1, "one engine fix");
    }
    if (outcome.custom) fuzz::check(outcome.custom->values.size() == 4, "four custom values");
    fuzz::check(!(outcome.source && (outcome.event || outcome.custom)), "one kind of outcome");
    return 0;
}
