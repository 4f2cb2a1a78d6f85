#include "db/structs.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "json/tree.hpp"

namespace quorvex::db {
namespace {

// A result's own keys are read as they come; every other key is set aside with
// the place of its value, and the position is read from those afterwards, so
// the result's errors come before the position's, as its callers expect.
struct AsideKey {
    std::string key;
    std::size_t value_pos;
};

bool read_result(json::Reader& r, PositionResult& out) {
    if (r.peek() != json::Kind::object) return r.fail_invalid_type("struct PositionResult");
    json::Cursor c;
    if (!r.begin_object(c)) return false;
    bool have_via = false;
    bool have_updated_at = false;
    std::vector<AsideKey> aside;
    std::string_view key;
    int state;
    while ((state = r.next_key(c, key)) == 1) {
        if (key == "via") {
            if (have_via) return r.fail_duplicate_field("via");
            have_via = true;
            if (!json::read_value(r, out.via)) return false;
        } else if (key == "updated_at") {
            if (have_updated_at) return r.fail_duplicate_field("updated_at");
            have_updated_at = true;
            if (!json::read_value(r, out.updated_at)) return false;
        } else {
            aside.push_back({std::string(key), r.position()});
            if (!r.skip_value()) return false;
        }
    }
    if (state < 0) return false;
    if (!have_via) return r.fail_missing_field("via");
    if (!have_updated_at) return r.fail_missing_field("updated_at");

    const std::size_t end = r.position();
    std::uint64_t seen = 0;
    for (const auto& entry : aside) {
        bool ok = true;
        json::detail::any_field<PositionData>([&](auto index, const auto& field) {
            if (entry.key != field.name) return false;
            constexpr std::uint64_t bit = std::uint64_t{1} << decltype(index)::value;
            if (seen & bit) return !(ok = r.fail_duplicate_field(field.name));
            seen |= bit;
            r.seek(entry.value_pos);
            ok = json::read_value(r, out.pd.*(field.member), field.rules);
            return true;
        });
        if (!ok) return false;
    }
    bool missing = json::detail::any_field<PositionData>([&](auto index, const auto& field) {
        if (seen & (std::uint64_t{1} << decltype(index)::value)) return false;
        r.fail_missing_field(field.name);
        return true;
    });
    if (missing) return false;
    r.seek(end);
    return true;
}

}  // namespace

util::Result<PositionData> read_position_data(std::string_view text) { return json::from_json<PositionData>(text); }

util::Result<std::vector<PositionSource>> read_position_sources(std::string_view text) {
    return json::from_json<std::vector<PositionSource>>(text);
}

util::Result<PositionResult> read_position_result(std::string_view text) {
    json::Reader r(text);
    PositionResult result;
    if (!read_result(r, result) || !r.expect_end()) return util::Error{r.error()};
    return result;
}

util::Result<SendMessageParams> read_send_message_params(std::string_view text) {
    return json::from_json<SendMessageParams>(text);
}

util::Result<std::vector<SendMessageItem>> read_send_message_items(std::string_view text) {
    return json::from_json<std::vector<SendMessageItem>>(text);
}

util::Result<SendEventItem> read_send_event_item(std::string_view text) {
    return json::from_json<SendEventItem>(text);
}

std::string write_position_data(const PositionData& pd) { return json::to_json(pd); }

void write_position_result(std::string& out, const PositionResult& result) {
    constexpr std::string_view via_key = ",\"via\":";
    constexpr std::string_view updated_at_key = ",\"updated_at\":";
    const std::size_t bound = json::json_bound(result.pd) + via_key.size() + json::json_bound(result.via) +
                              updated_at_key.size() + json::kMaxJsonInteger + 1;
    char* p = json::make_room(out, bound);
    p = json::write_json(p, result.pd);
    --p;  // the position's keys stand at the result's own level: its closing brace goes
    std::memcpy(p, via_key.data(), via_key.size());
    p = json::write_json(p + via_key.size(), result.via);
    std::memcpy(p, updated_at_key.data(), updated_at_key.size());
    p = json::write_integer(p + updated_at_key.size(), result.updated_at);
    *p++ = '}';
    json::finish_room(out, p);
}

std::string write_position_result(const PositionResult& result) {
    std::string out;
    write_position_result(out, result);
    return out;
}

std::string write_send_message_items(const std::vector<SendMessageItem>& items) { return json::to_json(items); }

std::string write_send_event_item(const SendEventItem& item) { return json::to_json(item); }

std::string debug_text(const PositionSource& source) { return json::debug_text(source); }
std::string debug_text(const PositionData& pd) { return json::debug_text(pd); }
std::string debug_text(const VqPositionData& vq) { return json::debug_text(vq); }

nlohmann::json to_tree(const std::vector<PositionData>& rows) { return json::to_tree(rows); }

nlohmann::json to_tree(const std::vector<HeightDatumValue>& rows) { return json::to_tree(rows); }

nlohmann::json to_tree(const std::vector<RawBinData>& rows) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& row : rows) {
        nlohmann::json node = nlohmann::json::object();
        // Milliseconds, rounded towards the past, so a time just before the
        // epoch gives -1 and not 0.
        node["dt"] = std::chrono::floor<std::chrono::milliseconds>(row.dt.time_since_epoch()).count();
        node["tag"] = row.tag;
        node["data"] = row.data;
        array.push_back(std::move(node));
    }
    return array;
}

}  // namespace quorvex::db
