// Chat rooms: the stored record and the restore of the two room tables at start.
#include "chat/chat_room.hpp"

#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/redis_server.hpp"

namespace quorvex::chat {
namespace {

using test::run_async;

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
        ASSERT_EQ(room.has_value(), c.written != nullptr) << c.json;
        if (room) EXPECT_EQ(write_chat_room_json(*room), c.written) << c.json;
    }
}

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
    EXPECT_EQ(write_chat_room_json(*room_members(903)), R"({"id":903,"members":[9002,9003],"topic":"x"})");
    EXPECT_TRUE(room_members(904).has_value());
    EXPECT_FALSE(room_members(902).has_value());

    EXPECT_EQ(member_room(9001), std::optional<std::uint16_t>(901));
    EXPECT_EQ(member_room(9002), std::optional<std::uint16_t>(903));  // in both: the later room
    EXPECT_EQ(member_room(9003), std::optional<std::uint16_t>(903));
    EXPECT_FALSE(member_room(9004).has_value());
}

TEST(ChatRoomRestore, RefusedReadGivesNoRoomsAndDoesNotFail) {
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url()}, 2};
    server.cli({"SET", "qd:chat_rooms", "a string"});  // HGETALL is refused
    server.cli({"HSET", "qe:chat_rooms", "901", R"({"id":901,"members":[9001]})"});
    run_async(load_chat_rooms(redis::Store{pool, "qe"}));
    ASSERT_TRUE(room_members(901).has_value());
    // A restore that reads nothing leaves the room table empty.
    EXPECT_TRUE(run_async(read_chat_rooms(redis::Store{pool, "qd"})).empty());
    run_async(load_chat_rooms(redis::Store{pool, "qd"}));
    EXPECT_FALSE(room_members(901).has_value());
}

}  // namespace
}  // namespace quorvex::chat
