// Room boundaries: read, kept and listed back in their written form.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optimizer/room_boundary.hpp"

namespace quorvex::optimizer {
namespace {

// Clears the process-wide room list before and after each test, so a list loaded by one test never
// leaks into the next.
class RoomBoundaries : public ::testing::Test {
protected:
    void SetUp() override { load_room_boundaries({}); }
    void TearDown() override { load_room_boundaries({}); }
};

// The written form puts boundary, entries, position2 and random_factor first, in that order, then
// any unknown keys sorted by name, as "a" before "z" in the second case. A three-number position2
// becomes named latitude, longitude and height, each float gets a decimal point, and an absent
// random_factor comes out as null. The largest 64-bit unsigned value survives in entries.
TEST(RoomBoundaryJson, ListedBackWithFactorAndSortedKeptKeys) {
    const struct {
        std::string in, out;
    } cases[] = {
        {R"([{"boundary":[{"latitude":22.5,"longitude":113.8}],"entries":[7,8],)"
         R"("position2":{"latitude":22.5,"longitude":113.8,"height":3.0}}])",
         R"([{"boundary":[{"latitude":22.5,"longitude":113.8}],"entries":[7,8],)"
         R"("position2":{"latitude":22.5,"longitude":113.8,"height":3.0},"random_factor":null}])"},
        {R"([{"random_factor":5,"z":1,"a":"x","position2":[1,2,3],"entries":[18446744073709551615],"boundary":[]}])",
         R"([{"boundary":[],"entries":[18446744073709551615],"position2":{"latitude":1.0,"longitude":2.0,"height":3.0},)"
         R"("random_factor":5.0,"a":"x","z":1}])"},
        {R"([ {"boundary": [], "entries": [], "position2": [0, 0, 0], "random_factor": null} ])",
         R"([{"boundary":[],"entries":[],"position2":{"latitude":0.0,"longitude":0.0,"height":0.0},"random_factor":null}])"},
        {"[]", "[]"},
    };
    for (const auto& c : cases) {
        auto read = read_room_boundaries(c.in);
        ASSERT_TRUE(read) << c.in << ": " << read.error().message;
        // Compared as exact text, so key order and number spelling both count.
        EXPECT_EQ(write_room_boundaries(*read), c.out) << c.in;
        // The written text must read back to a record equal to the first one, so nothing kept is
        // lost in the round trip.
        auto again = read_room_boundaries(c.out);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *read);
    }
    // Not a number in memory: null on the way out.
    RoomBoundary0dJson room;
    room.random_factor = NAN;
    // A default-built record writes empty boundary and entries and an all-zero position2.
    EXPECT_EQ(write_room_boundaries({room}),
              R"([{"boundary":[],"entries":[],"position2":{"latitude":0.0,"longitude":0.0,"height":0.0},)"
              R"("random_factor":null}])");
}

// Each bad record sits behind a good one, so a failure shows the whole list is refused. Entries
// take only unsigned 64-bit integers, a repeated key is refused, and a record written as an array
// is refused.
TEST(RoomBoundaryJson, OneBadRecordRefusesTheList) {
    const std::string good = R"({"boundary":[],"entries":[],"position2":[1,2,3]})";
    const struct {
        std::string in, error;
    } cases[] = {
        {R"({"boundary":[],"entries":[-1],"position2":[1,2,3]})", "invalid value: integer `-1`, expected u64"},
        {R"({"boundary":[],"entries":[1.5],"position2":[1,2,3]})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"boundary":[],"entries":[]})", "missing field `position2`"},
        {R"({"entries":[],"position2":[1,2,3]})", "missing field `boundary`"},
        {R"({"boundary":[],"position2":[1,2,3]})", "missing field `entries`"},
        {R"({"boundary":[],"boundary":[],"entries":[],"position2":[1,2,3]})", "duplicate field `boundary`"},
        {R"({"boundary":[],"entries":[],"position2":[1,2,3],"random_factor":"x"})", "invalid type: string"},
        {R"([[],[],[1,2,3],null])", "invalid type: sequence, expected struct RoomBoundary0dJson"},
    };
    for (const auto& c : cases) {
        const std::string list = "[" + good + "," + c.in + "]";
        auto read = read_room_boundaries(list);
        ASSERT_FALSE(read) << list;
        // Only a fragment of the message is matched, so the wording around it may differ.
        EXPECT_NE(read.error().message.find(c.error), std::string::npos) << list << ": " << read.error().message;
    }
}

TEST_F(RoomBoundaries, LoadingReplacesTheListWhole) {
    EXPECT_TRUE(room_boundaries_snapshot()->empty());
    // The unknown key "k" and a boundary point given as a pair are both accepted here.
    auto rooms = read_room_boundaries(R"([{"boundary":[[1,2]],"entries":[3],"position2":[1,2,3],"k":1},)"
                                      R"({"boundary":[],"entries":[],"position2":[4,5,6]}])");
    ASSERT_TRUE(rooms);
    load_room_boundaries(*rooms);
    auto held = room_boundaries_snapshot();
    EXPECT_EQ(*held, *rooms);
    // Loading replaces the whole list: an empty load leaves nothing, with no merge of the rooms
    // held before.
    load_room_boundaries({});
    EXPECT_TRUE(room_boundaries_snapshot()->empty());
    EXPECT_EQ(held->size(), 2u);  // a reader's copy outlives the swap
}

}  // namespace
}  // namespace quorvex::optimizer
