// The JSON reader on arbitrary bytes: as a generic tree and as the records that
// arrive from outside (datagrams of position sources, channel messages, stored
// results, the locator's stored settings). Nothing may crash, read out of
// bounds or allocate without bound; a settings list that reads must write and
// read back to the same list, and a stored result to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <cmath>

#include "db/structs.hpp"
#include "json/tree.hpp"
#include "locator/fast_switch.hpp"
#include "optimizer/room_boundary.hpp"
#include "optimizer/smooth_boundary.hpp"

namespace {

namespace locator = quorvex::locator;
namespace optimizer = quorvex::optimizer;

template <class List, class Read, class Write>
void round_trip(const List& list, Read read, Write write) {
    auto again = read(write(list));
    if (!again || *again != list) __builtin_trap();
}

void settings(std::string_view text) {
    if (auto switches = locator::read_fast_switches(text)) {
        round_trip(*switches, locator::read_fast_switches, locator::write_fast_switches);
    }
    if (auto rooms = optimizer::read_room_boundaries(text)) {
        round_trip(*rooms, optimizer::read_room_boundaries, optimizer::write_room_boundaries);
    }
    if (auto boundaries = optimizer::read_smooth_boundaries(text)) {
        // Heights beyond the 32-bit range are written as null, which does not read back.
        bool finite = true;
        for (const auto& b : *boundaries) {
            if (b.heights && !(std::isfinite(b.heights->first) && std::isfinite(b.heights->second))) finite = false;
        }
        if (finite) round_trip(*boundaries, optimizer::read_smooth_boundaries, optimizer::write_smooth_boundaries);
        // The index and the exact inside test on whatever coordinates came in.
        auto tree = optimizer::build_smooth_boundary_tree(*boundaries);
        for (const auto& b : *boundaries) {
            for (const auto& p : b.boundary) (void)optimizer::find_smooth_boundary(tree, p.longitude, p.latitude, 1.0f);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = quorvex::json::parse_tree(text);
    if (tree) {
        // What was read must print and read back to the same value.
        auto again = quorvex::json::parse_tree(quorvex::json::dump_tree(*tree));
        if (!again || *again != *tree) __builtin_trap();
    }
    auto sources = quorvex::db::read_position_sources(text);
    (void)sources;
    auto result = quorvex::db::read_position_result(text);
    if (result) {
        // What was written must read back and write the same bytes again.
        std::string written = quorvex::db::write_position_result(*result);
        auto again = quorvex::db::read_position_result(written);
        if (!again || quorvex::db::write_position_result(*again) != written) __builtin_trap();
    }
    (void)quorvex::db::read_send_message_params(text);
    (void)quorvex::db::read_send_event_item(text);
    settings(text);
    return 0;
}
