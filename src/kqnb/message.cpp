/*
 * Turns one gateway message into an NbMessagePlan without any I/O. The payload is made valid UTF-8
 * and parsed as one array of items. Each item is then sorted by its cmd into the plan's lists.
 * Notices and answers need the gateway id taken from the topic, while device frames and
 * send-message requests need their hex `data` decoded. An item that lacks what its case needs, or
 * whose cmd is unknown, is dropped without a trace.
 */
#include "kqnb/message.hpp"

#include "json/writer.hpp"
#include "util/text.hpp"

namespace quorvex::kqnb {

namespace {

constexpr std::uint32_t kNoticeA = 2;
constexpr std::uint32_t kStateAnswer = 3;
constexpr std::uint32_t kNoticeB = 4;
constexpr std::uint32_t kNoticeC = 5;
constexpr std::uint32_t kReportAnswer = 11;
constexpr std::uint32_t kDeviceFrame = 100;
constexpr std::uint32_t kSendMessage = 65535;

}  // namespace

// Example: "a/gw1/up" has its last slash at 5, leaving "a/gw1", whose last segment is "gw1";
// "gw1/up" gives "gw1" whole, and "/up" gives an empty id, which is still a value.
std::optional<std::string_view> gateway_id(std::string_view topic) {
    const auto last = topic.rfind('/');
    if (last == std::string_view::npos) return std::nullopt;
    const std::string_view before = topic.substr(0, last);
    const auto start = before.rfind('/');
    return start == std::string_view::npos ? before : before.substr(start + 1);
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Keeps value * 10 + digit within UINT64_MAX: 1844674407370955161 followed by 5 passes,
        // followed by 6 is rejected.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = util::hex_value(text[i]);
        const int low = util::hex_value(text[i + 1]);
        // A negative hex_value marks a character that is not a hex digit; an empty text skips the
        // loop and gives an empty vector, not none.
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

// Keys come in a fixed order: cmd 2, id "gw1", type 1 and no status give
// {"cmd":2,"id":"gw1","status":null,"type":1}.
std::string gateway_event_json(std::string_view id, std::uint32_t cmd, std::optional<std::int32_t> type,
                               std::optional<std::int32_t> status) {
    std::string out = "{\"cmd\":";
    json::append_integer(out, cmd);
    out.append(",\"id\":");
    json::append_string(out, id);
    out.append(",\"status\":");
    if (status) json::append_integer(out, *status);
    else out.append("null");
    out.append(",\"type\":");
    if (type) json::append_integer(out, *type);
    else out.append("null");
    out.push_back('}');
    return out;
}

std::optional<NbMessagePlan> plan_nb_message(std::string_view topic, std::string_view payload,
                                             const optimizer::VqTables* tables) {
    // Valid UTF-8 (the usual case) is read in place.
    std::string repaired;
    // repaired is declared outside the branch because text may view it and must stay valid through
    // read_inputs.
    std::string_view text = payload;
    if (!util::valid_utf8(payload)) {
        repaired = util::utf8_lossy(payload);
        text = repaired;
    }
    auto items = read_inputs(text);
    if (!items) return std::nullopt;

    NbMessagePlan plan;
    // The id is read once for all items; a topic without a slash drops every notice and answer of
    // the message.
    const auto id = gateway_id(topic);
    for (auto& item : *items) {
        switch (item.cmd) {
        case kNoticeA:
        case kNoticeB:
        case kNoticeC: {
            if (!id) break;
            const std::string data = gateway_event_json(*id, item.cmd, item.type, item.status);
            plan.events.push_back({db::event_id("kq2-nb"), std::vector<std::uint8_t>(data.begin(), data.end())});
            break;
        }
        case kStateAnswer:
        case kReportAnswer:
            if (!id) break;
            plan.updates.emplace_back(std::string(*id), std::move(item));
            break;
        case kDeviceFrame: {
            if (!item.data) break;
            const auto bytes = decode_hex(*item.data);
            if (!bytes) break;
            // Each field of the outcome that is set goes to its own list.
            auto outcome = decode_nb_device_frame(*bytes, tables);
            if (outcome.source) plan.sources.push_back(std::move(*outcome.source));
            if (outcome.event) plan.events.push_back(std::move(*outcome.event));
            if (outcome.custom) plan.custom.push_back(std::move(*outcome.custom));
            break;
        }
        case kSendMessage: {
            if (!item.data) break;
            const auto bytes = decode_hex(*item.data);
            if (!bytes) break;
            // The decoded bytes are read as the request's JSON text; params that do not read are
            // dropped.
            const std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            auto params = db::read_send_message_params(json);
            if (params) plan.messages.push_back(std::move(*params));
            break;
        }
        default: break;
        }
    }
    return plan;
}

}  // namespace quorvex::kqnb
