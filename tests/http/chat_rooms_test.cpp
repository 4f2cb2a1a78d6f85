// The chat room routes against a real redis-server over the server's real
// sockets: what each answers, what the hash holds after it, and that the
// room tables follow the hash.
#include "http/chat_rooms.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat/chat_room.hpp"
#include "http/http_support.hpp"
#include "http/routes.hpp"
#include "support/redis_server.hpp"

namespace quorvex::test {
namespace {

using ::testing::StartsWith;

// Header list for JSON bodies; the cases that need another content type build their own.
const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};
constexpr const char* kNs = "chat_ns";
// One hash per namespace, with one field per room id holding the room's JSON.
const std::string kKey = std::string(kNs) + ":chat_rooms";

TEST(HttpChatRooms, PutReplacesTheBodysIdAndTheRoomReadsBack) {
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());

    // The body says id 9 but the path says 5: the path's id is the one stored.
    Answer put = client.request(bhttp::verb::put, "/chat-rooms/5",
                                R"({"id":9,"members":[1,2],"topic":"dock","acl":{"z":1,"a":[true]}})", kJson);
    EXPECT_EQ(put.status, 204u);
    EXPECT_EQ(put.body, "");
    // Written anew: the id is taken from the path, the extra keys are kept and sorted (acl before
    // topic, a before z inside acl), and the form is compact.
    const std::string stored = R"({"id":5,"members":[1,2],"acl":{"a":[true],"z":1},"topic":"dock"})";
    EXPECT_EQ(redis.cli({"HGET", kKey, "5"}), stored);
    EXPECT_EQ(redis.cli({"HEXISTS", kKey, "9"}), "0");
    // The route also updates the member-to-room table: member 1 is now in room 5.
    EXPECT_EQ(chat::member_room(1), std::optional<std::uint16_t>(5));

    Answer get = client.request(bhttp::verb::get, "/chat-rooms/5");
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.header(bhttp::field::content_type), "application/json");
    EXPECT_EQ(get.body, stored);

    client.request(bhttp::verb::put, "/chat-rooms/6", R"({"id":6,"members":[]})", kJson);
    // The list is a JSON array of the stored room texts.
    EXPECT_EQ(client.request(bhttp::verb::get, "/chat-rooms").body, "[" + stored + R"(,{"id":6,"members":[]}])");

    // Delete clears the hash field, the member's room and the room's members.
    Answer deleted = client.request(bhttp::verb::delete_, "/chat-rooms/5");
    EXPECT_EQ(deleted.status, 204u);
    EXPECT_EQ(redis.cli({"HEXISTS", kKey, "5"}), "0");
    EXPECT_FALSE(chat::member_room(1).has_value());
    EXPECT_FALSE(chat::room_members(5).has_value());
    EXPECT_EQ(client.request(bhttp::verb::get, "/chat-rooms/5").status, 404u);
}

TEST(HttpChatRooms, BadRequestsAreRejectedAndStoreNothing) {
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());
    // Each case gives a method, a target, a body, whether it goes as JSON, the expected status,
    // and the start of the error body.
    const struct {
        bhttp::verb method;
        const char* target;
        const char* body;
        bool json;
        unsigned status;
        const char* prefix;
    } cases[] = {
        {bhttp::verb::put, "/chat-rooms/5", R"({"members":[1]})", true, 422, "Failed to deserialize the JSON body"},
        {bhttp::verb::put, "/chat-rooms/5", R"({"id":5})", true, 422, "Failed to deserialize the JSON body"},
        {bhttp::verb::put, "/chat-rooms/5", R"({"id":70000,"members":[1]})", true, 422, "Failed to deserialize"},
        {bhttp::verb::put, "/chat-rooms/5", R"({"id":5,"members":[-1]})", true, 422, "Failed to deserialize"},
        {bhttp::verb::put, "/chat-rooms/5", R"([5,[1]])", true, 422, "Failed to deserialize"},
        {bhttp::verb::put, "/chat-rooms/5", R"({"id":5,"members":[1])", true, 400, "Failed to parse the request body"},
        {bhttp::verb::put, "/chat-rooms/5", R"({"id":5,"members":[1]})", false, 415, "Expected request with"},
        {bhttp::verb::put, "/chat-rooms/70000", R"({"id":5,"members":[1]})", true, 400, "Invalid URL: "},
        {bhttp::verb::get, "/chat-rooms/70000", "", false, 400, "Invalid URL: "},
        {bhttp::verb::delete_, "/chat-rooms/70000", "", false, 400, "Invalid URL: "},
        {bhttp::verb::delete_, "/chat-rooms/-1", "", false, 400, "Invalid URL: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.body);
        Answer answer = client.request(c.method, c.target, c.body,
                                       c.json ? kJson : decltype(kJson){{"Content-Type", "text/plain"}});
        EXPECT_EQ(answer.status, c.status);
        EXPECT_THAT(answer.body, StartsWith(c.prefix));
    }
    // No case created the hash key or put member 1 in a room.
    EXPECT_EQ(redis.cli({"EXISTS", kKey}), "0");
    EXPECT_FALSE(chat::member_room(1).has_value());
}

TEST(HttpChatRooms, AbsentAndUnreadableRooms) {
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());

    // An absent hash lists as an empty array, not an error.
    Answer empty = client.request(bhttp::verb::get, "/chat-rooms");
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, "[]");
    Answer never = client.request(bhttp::verb::get, "/chat-rooms/12");
    EXPECT_EQ(never.status, 404u);
    EXPECT_EQ(never.body, "");
    // Deleting a room that never existed still answers 204.
    EXPECT_EQ(client.request(bhttp::verb::delete_, "/chat-rooms/12").status, 204u);

    // Three fields: one not JSON, one good, and one whose id is beyond the 16-bit room range.
    redis.cli({"HSET", kKey, "1", "not a room"});
    redis.cli({"HSET", kKey, "2", R"({"id":2,"members":[7]})"});
    redis.cli({"HSET", kKey, "3", R"({"id":70000,"members":[]})"});
    // The list skips the fields it cannot read, and a GET of one answers 404.
    EXPECT_EQ(client.request(bhttp::verb::get, "/chat-rooms").body, R"([{"id":2,"members":[7]}])");
    EXPECT_EQ(client.request(bhttp::verb::get, "/chat-rooms/1").status, 404u);
    EXPECT_EQ(client.request(bhttp::verb::get, "/chat-rooms/3").status, 404u);
}

// A store that refuses the command: every route answers 500 after one error
// line, and the room tables keep what they held.
TEST(HttpChatRooms, ARefusedCommandAnswers500AfterOneErrorLine) {
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());
    // Room 4 with member 40 is stored before any command is refused.
    ASSERT_EQ(client.request(bhttp::verb::put, "/chat-rooms/4", R"({"id":4,"members":[40]})", kJson).status, 204u);
    // Each case names the Redis command to refuse and a request that needs it.
    const RefusedCommand cases[] = {
        {"hset", bhttp::verb::put, "/chat-rooms/4", R"({"id":4,"members":[41]})"},
        {"hget", bhttp::verb::get, "/chat-rooms/4", ""},
        {"hdel", bhttp::verb::delete_, "/chat-rooms/4", ""},
        {"hgetall", bhttp::verb::get, "/chat-rooms", ""},
    };
    expect_500_after_one_error_line(redis, client, cases);
    // The refused PUT left the stored room and the tables as they were: 40 is still in room 4, and
    // 41 is in no room.
    EXPECT_EQ(redis.cli({"HGET", kKey, "4"}), R"({"id":4,"members":[40]})");
    EXPECT_EQ(chat::member_room(40), std::optional<std::uint16_t>(4));
    EXPECT_FALSE(chat::member_room(41).has_value());
}

}  // namespace
}  // namespace quorvex::test
