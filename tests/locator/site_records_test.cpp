// The stored site records: constraints, connectors and stairs as JSON, the
// readers of stored documents that never fail, and the stair normalisation.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/codec.hpp"
#include "locator/constraint.hpp"
#include "locator/rssi_stair.hpp"

namespace quorvex::locator {
namespace {

// Parses the text as a list of T and writes it back. A failed parse records the error and returns
// an empty string, so the caller's equality check fails as well.
template <class T>
std::string rewritten(const std::string& text) {
    auto list = json::from_json<std::vector<T>>(text);
    EXPECT_TRUE(list) << text << ": " << list.error().message;
    return list ? json::to_json(*list) : std::string();
}

// The opposite helper: the parse must fail, and its error message is returned for a prefix check.
// A parse that succeeds yields an empty string.
template <class T>
std::string refusal(const std::string& text) {
    auto list = json::from_json<std::vector<T>>(text);
    EXPECT_FALSE(list) << text;
    return list ? std::string() : list.error().message;
}

// rfind starting at position 0 can only match at the very start, so this is a prefix test.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The writer uses a fixed key order: id, points, height, map_id, kind, outer, hole, then any
// unknown keys, then max_speed and max_outer_distance. Whole numbers in float fields, such as 22
// or 4, come back as 22.0 and 4.0.
TEST(ConstraintJson, DefaultsAndKeptKeysAreWrittenInPlace) {
    const struct {
        std::string in, out;
    } cases[] = {
        // Only the required keys: every default written back, floats with their point.
        {R"([{"id":1,"points":[]}])",
         R"([{"id":1,"points":[],"height":0.0,"map_id":0,"kind":"vq","outer":false,"hole":false,)"
         R"("max_speed":3.0,"max_outer_distance":2.0}])"},
        // Keys in any order; unknown keys between `hole` and `max_speed`, in byte order
        // (zeta before alpha in the text), their own objects' keys sorted too.
        {R"([{"zeta":[1],"max_speed":1.5,"points":[{"longitude":113.8,"latitude":22}],"alpha":{"b":1,"a":null},)"
         R"("kind":"gnss","id":2,"height":1.1,"map_id":3,"outer":true,"hole":true,"max_outer_distance":4}])",
         R"([{"id":2,"points":[{"latitude":22.0,"longitude":113.8}],"height":1.1,"map_id":3,"kind":"gnss",)"
         R"("outer":true,"hole":true,"alpha":{"a":null,"b":1},"zeta":[1],"max_speed":1.5,"max_outer_distance":4.0}])"},
        // An unknown key given twice keeps its last value; the record order is kept.
        {R"([{"id":9,"points":[],"kind":"stair","x":1,"x":2},{"id":4,"points":[],"kind":"rssi"}])",
         R"([{"id":9,"points":[],"height":0.0,"map_id":0,"kind":"stair","outer":false,"hole":false,"x":2,)"
         R"("max_speed":3.0,"max_outer_distance":2.0},{"id":4,"points":[],"height":0.0,"map_id":0,"kind":"rssi",)"
         R"("outer":false,"hole":false,"max_speed":3.0,"max_outer_distance":2.0}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewritten<Constraint>(c.in), c.out);

    // The same defaults, checked on the parsed struct rather than on the written text.
    auto one = json::from_json<std::vector<Constraint>>(R"([{"id":1,"points":[]}])");
    ASSERT_TRUE(one);
    const Constraint& c = one->front();
    EXPECT_EQ(c.height, 0.0f);
    EXPECT_EQ(c.map_id, 0);
    EXPECT_EQ(c.kind, ConstraintKind::vq);
    EXPECT_FALSE(c.outer);
    EXPECT_FALSE(c.hole);
    EXPECT_EQ(c.max_speed, 3.0f);
    EXPECT_EQ(c.max_outer_distance, 2.0f);
}

// Only the start of each message is compared, so any text the parser adds after it may vary. The
// VQ case shows that kind names must be lower case, and both id and map_id must fit an unsigned
// 16-bit value.
TEST(ConstraintJson, RefusedDocuments) {
    const struct {
        std::string in, error;
    } cases[] = {
        {R"([{"id":1,"id":2,"points":[]}])", "duplicate field `id`"},
        {R"([{"id":1,"points":[],"hole":false,"hole":true}])", "duplicate field `hole`"},
        {R"([{"id":1,"points":[],"kind":"uwb"}])",
         "unknown variant `uwb`, expected one of `gnss`, `rssi`, `vq`, `stair`"},
        {R"([{"id":1,"points":[],"kind":"VQ"}])", "unknown variant `VQ`"},
        {R"([{"id":1,"points":[],"kind":2}])", "invalid type: integer `2`, expected variant identifier"},
        {R"([{"id":70000,"points":[]}])", "invalid value: integer `70000`, expected u16"},
        {R"([{"id":-1,"points":[]}])", "invalid value: integer `-1`, expected u16"},
        {R"([{"id":1,"points":[],"map_id":70000}])", "invalid value: integer `70000`, expected u16"},
        {R"([{"id":1,"points":[],"map_id":-1}])", "invalid value: integer `-1`, expected u16"},
        {R"([{"points":[]}])", "missing field `id`"},
        {R"([{"id":1}])", "missing field `points`"},
        {R"([{"id":1,"points":[{"latitude":1}]}])", "missing field `longitude`"},
        {R"([{"id":1,"points":[],"height":null}])", "invalid type: null, expected f32"},
        {R"([1])", "invalid type: integer `1`, expected struct Constraint"},
        {R"([[1,[]]])", "invalid type: sequence, expected struct Constraint"},
    };
    for (const auto& c : cases) {
        std::string error = refusal<Constraint>(c.in);
        EXPECT_TRUE(starts_with(error, c.error)) << c.in << ": " << error;
    }
}

// Unlike a constraint point, a connector point must carry its height. Unknown keys are written
// after points in sorted order, so a comes before note whatever their input order.
TEST(ConnectorJson, PointsNeedTheirHeightAndUnknownKeysFollowThem) {
    EXPECT_EQ(rewritten<ConstraintConnector>(
                  R"([{"note":"lift","points":[{"height":3.5,"latitude":22.5,"longitude":113.8}],"id":7,"a":[]}])"),
              R"([{"id":7,"points":[{"latitude":22.5,"longitude":113.8,"height":3.5}],"a":[],"note":"lift"}])");
    const struct {
        std::string in, error;
    } cases[] = {
        {R"([{"id":1,"points":[{"latitude":22.5,"longitude":113.8}]}])", "missing field `height`"},
        {R"([{"id":1}])", "missing field `points`"},
        {R"([{"id":1,"points":[],"points":[]}])", "duplicate field `points`"},
        {R"([{"id":65536,"points":[]}])", "invalid value: integer `65536`, expected u16"},
        {R"(["x"])", "invalid type: string \"x\", expected struct ConstraintConnector"},
    };
    for (const auto& c : cases) {
        std::string error = refusal<ConstraintConnector>(c.in);
        EXPECT_TRUE(starts_with(error, c.error)) << c.in << ": " << error;
    }
}

// constraints_from_stored never reports an error. An absent, empty, non-JSON or non-array
// document, or a single bad element, yields an empty list, while a valid list keeps its stored
// order.
TEST(StoredSiteDocuments, AnythingButAValidArrayReadsAsEmpty) {
    const struct {
        std::optional<std::string> stored;
        std::vector<std::uint16_t> ids;
    } cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {"not json", {}},
        {R"({"id":1,"points":[]})", {}},
        {R"([{"id":1,"points":[]},{"id":2}])", {}},  // one bad element discards all
        {R"([{"id":1,"points":[]},{"id":2,"points":[],"kind":"uwb"}])", {}},
        {R"([])", {}},
        {R"([{"id":3,"points":[]},{"id":1,"points":[]},{"id":2,"points":[]}])", {3, 1, 2}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint16_t> ids;
        for (const Constraint& constraint : constraints_from_stored(c.stored)) ids.push_back(constraint.id);
        EXPECT_EQ(ids, c.ids) << c.stored.value_or("(absent)");
    }
    // The connector reader behaves the same way: one point without a height empties the whole
    // result.
    EXPECT_TRUE(constraint_connectors_from_stored(R"([{"id":1,"points":[{"latitude":1,"longitude":2}]}])").empty());
    EXPECT_EQ(constraint_connectors_from_stored(R"([{"id":1,"points":[]},{"id":5,"points":[]}])").size(), 2u);
}

// reliability is optional and is written as 0 when missing. A beacon id may use the full u64
// range, and unknown keys follow reliability in sorted order.
TEST(RssiStairJson, ReliabilityDefaultsAndUnknownKeysFollow) {
    const struct {
        std::string in, out;
    } cases[] = {
        {R"([{"id":1,"beacons":[5,18446744073709551615],"route":[{"latitude":1,"longitude":2,"height":3}],)"
         R"("min_height":0.5,"rssi_threshold":-70}])",
         R"([{"id":1,"beacons":[5,18446744073709551615],"route":[{"latitude":1.0,"longitude":2.0,"height":3.0}],)"
         R"("min_height":0.5,"rssi_threshold":-70,"reliability":0}])"},
        {R"([{"note":"east","reliability":2,"rssi_threshold":-128,"min_height":1,"route":[],"beacons":[],"id":2,)"
         R"("b":true}])",
         R"([{"id":2,"beacons":[],"route":[],"min_height":1.0,"rssi_threshold":-128,"reliability":2,"b":true,)"
         R"("note":"east"}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewritten<RssiStair>(c.in), c.out);

    const struct {
        std::string in, error;
    } refused[] = {
        {R"([{"id":1,"route":[],"min_height":0,"rssi_threshold":0}])", "missing field `beacons`"},
        {R"([{"id":1,"beacons":[],"route":[],"min_height":0}])", "missing field `rssi_threshold`"},
        {R"([{"id":1,"beacons":[],"route":[],"min_height":0,"rssi_threshold":-129}])",
         "invalid value: integer `-129`, expected i8"},
        {R"([{"id":1,"beacons":[],"route":[],"route":[],"min_height":0,"rssi_threshold":0}])",
         "duplicate field `route`"},
        {R"([[1,[],[],0,0]])", "invalid type: sequence, expected struct RssiStair"},
    };
    // rssi_threshold must fit a signed 8-bit value, so -128 is accepted above and -129 is refused
    // here.
    for (const auto& c : refused) {
        std::string error = refusal<RssiStair>(c.in);
        EXPECT_TRUE(starts_with(error, c.error)) << c.in << ": " << error;
    }
    // Unlike the constraint reader, the stair reader tells failure apart: an absent or malformed
    // document gives no value, while [] gives an empty list.
    EXPECT_FALSE(rssi_stairs_from_stored(std::nullopt));
    EXPECT_FALSE(rssi_stairs_from_stored("[{]"));
    auto stored = rssi_stairs_from_stored("[]");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->empty());
}

// A route is reversed when its first height is above its last. Level ends, a single point and an
// empty route are left as they are, and a NaN at either end also leaves the route as given.
TEST(RssiStairs, DownwardRoutesAreTurnedRound) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    using Heights = std::vector<double>;
    const struct {
        Heights route;
        Heights saved;
    } cases[] = {
        {{6, 3, 0}, {0, 3, 6}},
        {{0, 3, 6}, {0, 3, 6}},
        {{2, 5, 2}, {2, 5, 2}},  // level ends
        {{4}, {4}},
        {{}, {}},
        {{nan, 1}, {nan, 1}},
        {{1, nan}, {1, nan}},
    };
    std::vector<RssiStair> stairs;
    for (const auto& c : cases) {
        RssiStair stair;
        for (std::size_t i = 0; i < c.route.size(); ++i) {
            // Each point's latitude rises by 1e-5 with its index, so after reversal the first
            // point of stair 0 must be the one that was third.
            stair.route.push_back(db::Position3d{22.5 + i * 1e-5, 113.8, c.route[i]});
        }
        stairs.push_back(stair);
    }
    normalise_rssi_stairs(stairs);
    for (std::size_t k = 0; k < stairs.size(); ++k) {
        Heights saved;
        for (const auto& p : stairs[k].route) saved.push_back(p.height);
        ASSERT_EQ(saved.size(), cases[k].saved.size());
        for (std::size_t i = 0; i < saved.size(); ++i) {
            // NaN never equals itself, so those positions are checked with isnan instead of
            // EXPECT_EQ.
            if (std::isnan(cases[k].saved[i])) EXPECT_TRUE(std::isnan(saved[i]));
            else EXPECT_EQ(saved[i], cases[k].saved[i]) << "stair " << k;
        }
    }
    // The points travel with their heights.
    EXPECT_EQ(stairs[0].route.front().latitude, 22.5 + 2e-5);
}

// Two stairs share id 4, with reliabilities 1 and 2. The lookup must return the first one
// installed, and get_rssi_stairs returns a copy that still holds 3 entries after the installed
// list is cleared.
TEST(RssiStairs, LookupsCopyFromTheInstalledList) {
    RssiStair first;
    first.id = 4;
    first.reliability = 1;
    RssiStair second = first;
    second.reliability = 2;
    RssiStair other;
    other.id = 5;
    install_rssi_stairs({first, other, second});
    auto found = get_rssi_stair(4);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->reliability, 1);  // the first with the id
    EXPECT_FALSE(get_rssi_stair(6));
    auto copy = get_rssi_stairs();
    // Clearing the installed list here also keeps these stairs from leaking into later tests.
    install_rssi_stairs({});
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_TRUE(get_rssi_stairs().empty());
}

}  // namespace
}  // namespace quorvex::locator
