#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/structs.hpp"
#include "kqnb/device_frame.hpp"
#include "kqnb/records.hpp"
#include "optimizer/vq_rotate.hpp"

// One gateway message read and dispatched item by item without touching the
// network: what it asks for comes out as lists that parse_7e sends off.
namespace quorvex::kqnb {

// What one message asks for, each list in item order.
struct NbMessagePlan {
    std::vector<db::PositionSource> sources;                  // cmd 100 reports
    std::vector<db::SendEventItem> events;                    // kq2-nb (cmd 2, 4, 5), kq2-dr and kq2-or
    std::vector<std::pair<std::string, Input>> updates;       // cmd 3, 11: gateway id and the answer
    std::vector<CustomValues> custom;                         // cmd 100 frames of command 17
    std::vector<db::SendMessageParams> messages;              // cmd 65535
};

// The payload as a JSON array of items (ill-formed UTF-8 replaced first);
// none when it is no such array.
std::optional<NbMessagePlan> plan_nb_message(std::string_view topic, std::string_view payload,
                                             const optimizer::VqTables* tables);

// The segment before the topic's last "/"; none without a "/".
std::optional<std::string_view> gateway_id(std::string_view topic);

// An optional "+" then one or more ASCII digits, no overflow; none otherwise.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// Two hexadecimal digits per byte, either case; none for an odd length or another character.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// The kq2-nb event data: {"cmd":…,"id":…,"status":…,"type":…}, absent values null.
std::string gateway_event_json(std::string_view id, std::uint32_t cmd, std::optional<std::int32_t> type,
                               std::optional<std::int32_t> status);

}  // namespace quorvex::kqnb
