/*
 * Parses, stores and writes the table of beacon positions. read_conf walks one JSON object by
 * hand, skipping every key except beacons and requiring that one exactly once. read_beacons turns
 * each member key into a beacon number and reads its position. The text form also demands the
 * reader's end, and any failure returns the reader's error. The table is stored whole in
 * RSSI_LOCATOR_CONF and written back in the map's ascending order.
 */
#include "optimizer/rssi_locator_conf.hpp"

#include "env/config_value.hpp"
#include "json/codec.hpp"

namespace quorvex::optimizer {

util::Snapshot<RssiLocatorConf> RSSI_LOCATOR_CONF;

namespace {

bool read_beacons(json::Reader& r, std::map<std::uint64_t, db::Position3d>& beacons) {
    if (r.peek() != json::Kind::object) return r.fail_invalid_type("a map");
    json::Cursor c;
    if (!r.begin_object(c)) return false;
    std::string_view key;
    int state;
    // next_key yields 1 for each key read and 0 at the object's close; any other value is a
    // failure that has already been reported.
    while ((state = r.next_key(c, key)) == 1) {
        auto number = env::parse_integer<std::uint64_t>(key);
        if (!number) return r.fail(number.error().message);
        db::Position3d position;
        if (!json::read_value(r, position)) return false;
        beacons.insert_or_assign(*number, position);
    }
    return state == 0;
}

bool read_conf(json::Reader& r, RssiLocatorConf& conf) {
    if (r.peek() != json::Kind::object) return r.fail_invalid_type("struct RssiLocatorConf");
    json::Cursor c;
    if (!r.begin_object(c)) return false;
    bool seen = false;
    std::string_view key;
    int state;
    while ((state = r.next_key(c, key)) == 1) {
        if (key != "beacons") {
            if (!r.skip_value()) return false;
            continue;
        }
        // A second beacons key fails rather than merging into or replacing the first.
        if (seen) return r.fail_duplicate_field("beacons");
        seen = true;
        if (!read_beacons(r, conf.beacons)) return false;
    }
    if (state < 0) return false;
    if (!seen) return r.fail_missing_field("beacons");
    return true;
}

}  // namespace

std::shared_ptr<const RssiLocatorConf> rssi_locator_conf_snapshot() { return RSSI_LOCATOR_CONF.load(); }

void set_rssi_locator_conf(RssiLocatorConf conf) { RSSI_LOCATOR_CONF.store(std::move(conf)); }

bool read_rssi_locator_conf(json::Reader& r, RssiLocatorConf& conf) { return read_conf(r, conf); }

util::Result<RssiLocatorConf> read_rssi_locator_conf(std::string_view text) {
    json::Reader r(text);
    RssiLocatorConf conf;
    // On any failure the partly filled conf is discarded, so nothing is stored.
    if (!read_conf(r, conf) || !r.expect_end()) return util::Error{r.error()};
    return conf;
}

std::string write_rssi_locator_conf(const RssiLocatorConf& conf) {
    // Beacon numbers are written as quoted decimal strings, because JSON object keys must be
    // strings; read_beacons parses them back the same way.
    std::string out = "{\"beacons\":{";
    bool first = true;
    for (const auto& [mac, position] : conf.beacons) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        json::append_integer(out, mac);
        out.append("\":");
        json::append_json(out, position);
    }
    out.append("}}");
    return out;
}

}  // namespace quorvex::optimizer
