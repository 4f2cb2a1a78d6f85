#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/structs.hpp"
#include "kq4g/parser_core.hpp"
#include "parsers/tm7e.hpp"

// The command responses of the 4G trackers (tm7e frames of kind 2): result
// reports, the firmware transfer's answers and chunk requests, assistance-data
// requests.
namespace quorvex::kq4g {

// Acts on a tm7e frame that is neither a chat command nor a location frame;
// frames of other kinds than 2 are only logged. `peer` is the peer address
// text carried by the events.
void parse_7e_response(std::string_view peer, const parsers::tm7e::Tm7eFrame& frame, StreamOutput& out);

// What a firmware command asks of the server: at most one reply frame for the
// device, and the events for the operators, in the order they are raised.
struct FirmwareOutcome {
    std::optional<std::vector<std::uint8_t>> reply;
    std::vector<db::SendEventItem> events;
};

// Commands 3 (upgrade answer), 4 (chunk request) and 5 (upgrade result) of a
// kind-2 frame; any other frame gives an empty outcome.
FirmwareOutcome handle_firmware_command(std::string_view peer, const parsers::tm7e::Tm7eFrame& frame);

}  // namespace quorvex::kq4g
