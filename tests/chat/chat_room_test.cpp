// Chat rooms: the stored record and the restore of the two room tables at start.
#include "chat/chat_room.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/redis_server.hpp"

namespace quorvex::chat {
namespace {

using test::run_async;

// The cases pin down the JSON form. Reading ignores whitespace and key order, and keeps members in
// order with duplicates, up to the largest 64-bit value. Writing puts id first, then members, then
// every other key sorted, with nested object keys sorted too. An id above 65535, a missing members
// list, a negative member, a repeated key, a non-object or non-JSON text all read as nothing.
TEST(ChatRoomRecord, ReadsAndWritesItsJsonForm) {
    const struct {
        const char* json;
        const char* written;  // nullptr: does not read
    } cases[] = {
        {R"({"id":3,"members":[5,6,5]})", R"({"id":3,"members":[5,6,5]})"},
        {R"( {"members":[],"id":65535} )", R"({"id":65535,"members":[]})"},
        {R"({"zeta":{"b":1,"a":2},"id":1,"alpha":null,"members":[18446744073709551615]})",
         R"({"id":1,"members":[18446744073709551615],"alpha":null,"zeta":{"a":2,"b":1}})"},
        {R"({"id":65536,"members":[]})", nullptr},
        {R"({"id":1})", nullptr},
        {R"({"id":1,"members":[-1]})", nullptr},
        {R"({"id":1,"members":[],"id":2})", nullptr},
        {R"([1,[2]])", nullptr},
        {"not json", nullptr},
    };
    for (const auto& c : cases) {
        auto room = read_chat_room_json(c.json);
        // ASSERT leaves the loop at the first case whose readability differs, so later cases go
        // unchecked after such a failure.
        ASSERT_EQ(room.has_value(), c.written != nullptr) << c.json;
        if (room) {
            // The second case shows the written text is canonical, not an echo of the input.
            EXPECT_EQ(write_chat_room_json(*room), c.written) << c.json;
        }
    }
}

// The restore reads the whole hash, skips entries that do not read (902), and takes the room id
// from the JSON, not the field, so field "x" restores room 904. For a device listed in several
// rooms, the member table keeps the room read last: 9002 is in 901 and then 903, so it maps to
// 903.
TEST(ChatRoomRestore, FillsBothTablesFromTheStoredRoomsLaterOnesWinning) {
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url()}, 2};
    // Fields are not looked at, and the hash answers in the order of insertion.
    server.cli({"HSET", "qc:chat_rooms", "901", R"({"id":901,"members":[9001,9002]})"});
    server.cli({"HSET", "qc:chat_rooms", "902", "not json"});
    server.cli({"HSET", "qc:chat_rooms", "903", R"({"id":903,"members":[9002,9003],"topic":"x"})"});
    server.cli({"HSET", "qc:chat_rooms", "x", R"({"id":904,"members":[]})"});

    run_async(load_chat_rooms(redis::Store{pool, "qc"}));

    ASSERT_TRUE(room_members(901).has_value());
    EXPECT_EQ(room_members(901)->members, (std::vector<std::uint64_t>{9001, 9002}));
    ASSERT_TRUE(room_members(903).has_value());
    // The unknown "topic" key survives the restore and is written back.
    EXPECT_EQ(write_chat_room_json(*room_members(903)), R"({"id":903,"members":[9002,9003],"topic":"x"})");
    EXPECT_TRUE(room_members(904).has_value());
    // Unreadable text is dropped, not stored as an empty room.
    EXPECT_FALSE(room_members(902).has_value());

    EXPECT_EQ(member_room(9001), std::optional<std::uint16_t>(901));
    EXPECT_EQ(member_room(9002), std::optional<std::uint16_t>(903));  // in both: the later room
    EXPECT_EQ(member_room(9003), std::optional<std::uint16_t>(903));
    EXPECT_FALSE(member_room(9004).has_value());
}

// The key under prefix qd holds a plain string, so reading it as a hash fails. read_chat_rooms
// turns that failure into an empty list, and loading it replaces the process-wide tables.
TEST(ChatRoomRestore, RefusedReadGivesNoRoomsAndDoesNotFail) {
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url()}, 2};
    server.cli({"SET", "qd:chat_rooms", "a string"});  // HGETALL is refused
    server.cli({"HSET", "qe:chat_rooms", "901", R"({"id":901,"members":[9001]})"});
    run_async(load_chat_rooms(redis::Store{pool, "qe"}));
    // Room 901 is loaded first from qe so that the empty load below is seen to clear it rather
    // than leave it.
    ASSERT_TRUE(room_members(901).has_value());
    // A restore that reads nothing leaves the room table empty.
    EXPECT_TRUE(run_async(read_chat_rooms(redis::Store{pool, "qd"})).empty());
    run_async(load_chat_rooms(redis::Store{pool, "qd"}));
    EXPECT_FALSE(room_members(901).has_value());
}

// The room operations against a real store, one sequence per row. Rows use
// rooms and devices of their own (offset by the row), since the tables live
// for the whole test process.
TEST(ChatRoomOperations, SaveAndRemoveKeepHashAndTablesInStep) {
    // A save step stores `members` under `room`; with save false the room is removed and members
    // are unused.
    struct Op {
        bool save;
        std::uint16_t room;
        std::vector<std::uint64_t> members;
    };
    struct Row {
        const char* what;
        std::vector<Op> ops;
        std::vector<std::pair<std::uint64_t, int>> rooms_of;  // device, its room (-1: none)
        std::vector<std::uint16_t> stored;                    // rooms left in the hash
    };
    const std::vector<Row> rows = {
        {"saved twice: devices only in the first list lose their room",
         {{true, 1, {5, 6}}, {true, 1, {6, 7}}},
         {{5, -1}, {6, 1}, {7, 1}},
         {1}},
        {"a device in two rooms follows the room saved last",
         {{true, 1, {5}}, {true, 2, {5}}, {true, 1, {5, 6}}},
         {{5, 1}, {6, 1}},
         {1, 2}},
        {"saving room 1 without device 5 keeps 5 in room 2",
         {{true, 1, {5}}, {true, 2, {5}}, {true, 1, {6}}},
         {{5, 2}, {6, 1}},
         {1, 2}},
        {"removing room 1 keeps the entries that name room 2",
         {{true, 1, {5, 6}}, {true, 2, {5}}, {false, 1, {}}},
         {{5, 2}, {6, -1}},
         {2}},
        {"removing a room that never existed changes nothing",
         {{true, 1, {5}}, {false, 9, {}}},
         {{5, 1}},
         {1}},
        {"a device listed twice is mapped once and stays listed twice",
         {{true, 3, {5, 5}}},
         {{5, 3}},
         {3}},
    };
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    const redis::Store store{pool, "qo"};
    for (std::size_t row = 0; row < rows.size(); ++row) {
        // Rooms and devices are offset per row because the tables outlive each row. Row 0 uses 100
        // and row 5 uses 600, so row 1's step {true, 1, {5}} saves room 201 holding device 205.
        const std::uint16_t base = static_cast<std::uint16_t>(100 * (row + 1));
        for (const Op& op : rows[row].ops) {
            const std::uint16_t room = base + op.room;
            if (op.save) {
                ChatRoom record{room, {}};
                for (const auto mac : op.members) record.members.push_back(base + mac);
                ASSERT_TRUE(run_async(save_chat_room(store, record))) << rows[row].what;
                // The hash field is the room's decimal id, and its value must be exactly the
                // written JSON of the saved record.
                const auto stored = server.cli({"HGET", "qo:chat_rooms", std::to_string(room)});
                EXPECT_EQ(stored, write_chat_room_json(record)) << rows[row].what;
                ASSERT_TRUE(room_members(room).has_value());
                // room_members returns the whole record, so members keep their order and
                // duplicates, as in the last row's {5, 5}.
                EXPECT_EQ(*room_members(room), record);
            } else {
                // Removing a room that was never saved, such as room 9 in the fifth row, still
                // reports success.
                ASSERT_TRUE(run_async(remove_chat_room(store, room))) << rows[row].what;
                EXPECT_FALSE(room_members(room).has_value()) << rows[row].what;
            }
        }
        for (const auto& [mac, expected] : rows[row].rooms_of) {
            const auto found = member_room(base + mac);
            // A negative expected room means the device must map to no room at all.
            if (expected < 0) {
                EXPECT_FALSE(found.has_value()) << rows[row].what << ": device " << mac;
            } else {
                EXPECT_EQ(found, std::optional<std::uint16_t>(base + expected)) << rows[row].what << ": device " << mac;
            }
        }
        // Rooms base to base+9 cover every room a row touches (1, 2, 3 and 9). Each must read
        // without error, and be present only if listed in `stored`.
        for (std::uint16_t room = base; room < base + 10; ++room) {
            const bool kept = std::count(rows[row].stored.begin(), rows[row].stored.end(), room - base) > 0;
            // The result is nested: the outer value fails only when the read fails, and the inner
            // one is empty for a missing room.
            auto read = run_async(read_chat_room(store, room));
            ASSERT_TRUE(read);
            EXPECT_EQ(read->has_value(), kept) << rows[row].what << ": room " << room - base;
        }
    }
}

// Room 7 carries unknown keys, including objects inside an array. Saving it again writes id and
// members first, the rest sorted, and inner keys sorted at every depth. Fields 8 (id 70000), 9 (no
// members) and the absent 10 all read as no room, and the full listing holds room 7 alone.
TEST(ChatRoomOperations, KeptKeysAreWrittenBackSortedAndJunkIsLeftOut) {
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    const redis::Store store{pool, "qk"};
    server.cli({"HSET", "qk:chat_rooms", "7", R"({"topic":"yard","members":[1],"id":7,"acl":{"z":[{"b":1,"a":2}],"m":0}})"});
    server.cli({"HSET", "qk:chat_rooms", "8", R"({"id":70000,"members":[1]})"});
    server.cli({"HSET", "qk:chat_rooms", "9", R"({"id":9})"});

    auto room = run_async(read_chat_room(store, 7));
    ASSERT_TRUE(room && *room);
    ASSERT_TRUE(run_async(save_chat_room(store, **room)));
    EXPECT_EQ(server.cli({"HGET", "qk:chat_rooms", "7"}),
              R"({"id":7,"members":[1],"acl":{"m":0,"z":[{"a":2,"b":1}]},"topic":"yard"})");
    for (const std::uint16_t junk : {8, 9, 10}) {
        auto read = run_async(read_chat_room(store, junk));
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->has_value()) << junk;
    }
    auto all = run_async(read_stored_chat_rooms(store));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().id, 7);
}

// A store that refuses the write: the error comes back and the tables keep
// what they held.
TEST(ChatRoomOperations, RefusedWritesChangeNothingInMemory) {
    // Room 4 is saved under prefix qg so the process tables hold it before the failing calls.
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    ASSERT_TRUE(run_async(save_chat_room(redis::Store{pool, "qg"}, ChatRoom{4, {40, 41}})));
    // A plain string at qr's key makes every hash command on it fail.
    server.cli({"SET", "qr:chat_rooms", "a string"});
    const redis::Store refusing{pool, "qr"};

    EXPECT_FALSE(run_async(save_chat_room(refusing, ChatRoom{4, {42}})));
    EXPECT_FALSE(run_async(remove_chat_room(refusing, 4)));
    EXPECT_FALSE(run_async(read_chat_room(refusing, 4)));
    EXPECT_FALSE(run_async(read_stored_chat_rooms(refusing)));
    // Unlike read_stored_chat_rooms, read_chat_rooms reports a failed read as an empty list.
    EXPECT_TRUE(run_async(read_chat_rooms(refusing)).empty());

    // The failed save and remove left room 4 and its members as they were.
    ASSERT_TRUE(room_members(4).has_value());
    EXPECT_EQ(room_members(4)->members, (std::vector<std::uint64_t>{40, 41}));
    EXPECT_EQ(member_room(40), std::optional<std::uint16_t>(4));
    // Device 42 gets no room, although the failed save listed it.
    EXPECT_FALSE(member_room(42).has_value());
}

}  // namespace
}  // namespace quorvex::chat
