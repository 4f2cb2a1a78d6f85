// The routes over the live state in Redis, against a real redis-server and the
// server over its real sockets: stored texts come back byte for byte, the
// window and the white list pick what GET /positions keeps, and a store that
// refuses a command gives each route its 500 with one error line.
#include "http/positions.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/structs.hpp"
#include "http/http_support.hpp"
#include "http/position_reads.hpp"
#include "http/routes.hpp"
#include "optimizer/white_list.hpp"
#include "support/redis_server.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_thread.hpp"
#include "support/wait_until.hpp"

namespace quorvex::test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};
constexpr const char* kNs = "pos_ns";

// A stored position result as save_position writes it.
std::string stored_position(std::uint64_t mac, std::int64_t ts) {
    db::PositionResult result;
    result.pd.mac = mac;
    result.pd.ts = ts;
    result.pd.located_by = 21;
    result.pd.latitude = 22.5;
    result.pd.longitude = 113.9;
    result.pd.height = 1.5f;
    result.pd.speed = 0.0f;
    result.updated_at = ts;
    return db::write_position_result(result);
}

void hset(const RedisServer& redis, const std::string& key, const std::string& field, const std::string& value) {
    redis.cli({"HSET", std::string(kNs) + ":" + key, field, value});
}

// The white list is process-wide: every test leaves it empty.
struct WhiteListReset {
    ~WhiteListReset() { optimizer::WHITE_LIST.store(optimizer::WhiteList{}); }
};

TEST(HttpPositions, FilterKeepsWholeResultsInTheWindowThatTheWhiteListAdmits) {
    const std::string a = stored_position(1, 100);
    const std::string b = stored_position(2, 200);
    // Odd spacing is kept as stored; trailing white space still reads.
    std::string spaced = " ";
    spaced += stored_position(3, 300);
    spaced += " \n";
    const std::string not_a_result = R"({"mac":4,"ts":150})";
    const std::string cut_short = R"({"mac":6,"ts":150,"located_by":)";
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"1", a}, {"2", b}, {"3", spaced}, {"4", not_a_result}, {"5", "nonsense"}, {"6", cut_short}};
    const optimizer::WhiteList all;
    const auto max = std::numeric_limits<std::int64_t>::max();

    const struct {
        const char* what;
        std::int64_t start, end;
        std::vector<std::uint64_t> white;
        std::string expected;
    } cases[] = {
        {"everything readable", 0, max, {}, "[" + a + "," + b + "," + spaced + "]"},
        {"both bounds inclusive", 100, 200, {}, "[" + a + "," + b + "]"},
        {"start only", 200, max, {}, "[" + b + "," + spaced + "]"},
        {"start after end", 300, 100, {}, "[]"},
        {"white list", 0, max, {3, 1}, "[" + a + "," + spaced + "]"},
        {"white list of nobody here", 0, max, {99}, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(http::filter_positions(pairs, c.start, c.end, optimizer::WhiteList(c.white)), c.expected);
    }
    // The record's own mac is judged, not the hash field it sits under.
    const std::vector<std::pair<std::string, std::string>> moved = {{"9", a}};
    EXPECT_EQ(http::filter_positions(moved, 0, max, optimizer::WhiteList({9})), "[]");
    EXPECT_EQ(http::filter_positions(moved, 0, max, optimizer::WhiteList({1})), "[" + a + "]");
    EXPECT_EQ(http::filter_positions({}, 0, max, all), "[]");
}

// A read that follows another takes over the readings of identical texts
// only: a changed value, or one that was read no further than its keys and now
// falls into a window, is read again.
TEST(HttpPositions, ALaterReadTakesOverOnlyWhatTheSameTextsGave) {
    const auto max = std::numeric_limits<std::int64_t>::max();
    const std::string a = stored_position(1, 100);
    const std::string b = stored_position(2, 200);
    const std::string cut_short = R"({"mac":6,"ts":150,"located_by":)";
    http::StoredPositions earlier;
    earlier.pairs = {{"1", a}, {"2", b}, {"6", cut_short}, {"7", stored_position(7, 700)}, {"8", "nonsense"}};
    earlier.keys = http::read_value_keys(earlier.pairs, {{300, 400}, {690, 710}});

    const std::string moved_on = stored_position(2, 350);
    const std::string now_whole = stored_position(8, 120);
    // Another order, as Redis gives after the hash grew or shrank.
    const std::vector<std::pair<std::string, std::string>> now = {
        {"6", cut_short}, {"2", moved_on}, {"8", now_whole}, {"1", a}, {"7", "nonsense"}};
    const optimizer::WhiteList all;
    const struct {
        const char* what;
        http::TsWindow window;
        std::string expected;
    } cases[] = {
        {"everything", {0, max}, "[" + moved_on + "," + now_whole + "," + a + "]"},
        {"the earlier window", {300, 400}, "[" + moved_on + "]"},
        {"keys known before", {100, 150}, "[" + now_whole + "," + a + "]"},
        {"nothing", {500, 600}, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto keys = http::read_value_keys(now, {c.window}, &earlier);
        EXPECT_EQ(http::join_kept_positions(now, keys, c.window, all), c.expected);
        // Exactly what a fresh read of the same pairs keeps.
        EXPECT_EQ(http::filter_positions(now, c.window.start, c.window.end, all), c.expected);
    }
}

TEST(HttpPositions, StoredTextsComeBackByteForByte) {
    WhiteListReset reset;
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());

    // Nothing stored yet.
    Answer empty = client.request(bhttp::verb::get, "/positions");
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, "[]");
    EXPECT_EQ(empty.header(bhttp::field::content_type), "application/json");
    EXPECT_EQ(client.request(bhttp::verb::get, "/mac-tables").body, "[]");

    const std::string seven = "{ \"mac\" : 7 ,\"ts\":100,\"located_by\":21,\"reliability\":0,\"sos\":0,\"battery\":9,"
                              "\"area\":0,\"fence\":0,\"latitude\":22.5,\"longitude\":113.0,\"height\":1.0,"
                              "\"speed\":0.0,\"custom_data\":[],\"via\":[],\"updated_at\":100 }";
    const std::string broken = "{\"mac\":8,\"ts\":";
    hset(redis, "position_data", "7", seven);
    hset(redis, "position_data", "8", broken);
    const std::string connection = R"({"mac":7,  "protocol":0,"addr":"127.0.0.1:4000","timestamp":5})";
    hset(redis, "mac_connections", "7", connection);
    hset(redis, "mac_connections", "8", "not json");

    EXPECT_EQ(client.request(bhttp::verb::get, "/positions").body, "[" + seven + "]");
    // The unreadable value is left out above but answered as stored here.
    Answer one = client.request(bhttp::verb::get, "/positions/8");
    EXPECT_EQ(one.status, 200u);
    EXPECT_EQ(one.body, broken);
    EXPECT_EQ(one.header(bhttp::field::content_type), "application/json");
    // The path value is a number: 007 is device 7.
    EXPECT_EQ(client.request(bhttp::verb::get, "/positions/007").body, seven);

    Answer absent = client.request(bhttp::verb::get, "/positions/9");
    EXPECT_EQ(absent.status, 404u);
    EXPECT_EQ(absent.body, "");

    const std::string tables = client.request(bhttp::verb::get, "/mac-tables").body;
    EXPECT_TRUE(tables == "[" + connection + ",not json]" || tables == "[not json," + connection + "]") << tables;

    // The window and the white list apply to the list, never to one device's entry.
    EXPECT_EQ(client.request(bhttp::verb::get, "/positions?start=100&end=100").body, "[" + seven + "]");
    EXPECT_EQ(client.request(bhttp::verb::get, "/positions?start=101").body, "[]");
    EXPECT_EQ(client.request(bhttp::verb::get, "/positions?start=-5&end=100&other=x").body, "[" + seven + "]");
    optimizer::WHITE_LIST.store(optimizer::WhiteList({1}));
    EXPECT_EQ(client.request(bhttp::verb::get, "/positions").body, "[]");
    EXPECT_EQ(client.request(bhttp::verb::get, "/positions/7").body, seven);
}

TEST(HttpPositions, QueryAndPathRejections) {
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());
    for (const char* target : {"/positions?start=1&start=2", "/positions?start=abc", "/positions?end=1.5",
                               "/positions?end=9223372036854775808"}) {
        SCOPED_TRACE(target);
        Answer answer = client.request(bhttp::verb::get, target);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_THAT(answer.body, StartsWith("Failed to deserialize query string: "));
    }
    for (const char* target : {"/positions/abc", "/positions/-1", "/positions/18446744073709551616"}) {
        SCOPED_TRACE(target);
        Answer answer = client.request(bhttp::verb::get, target);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_THAT(answer.body, StartsWith("Invalid URL: "));
    }
    EXPECT_EQ(client.request(bhttp::verb::get, "/positions/").status, 404u);
}

TEST(HttpPositions, DeleteRemovesTheListedDevicesAlone) {
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());
    for (const char* mac : {"1", "2", "3"}) hset(redis, "position_data", mac, stored_position(std::stoull(mac), 1));
    hset(redis, "mac_connections", "1", "kept");

    // Rejected bodies delete nothing.
    EXPECT_EQ(client.request(bhttp::verb::delete_, "/positions", "[1]").status, 415u);
    EXPECT_EQ(client.request(bhttp::verb::delete_, "/positions", "[1,", kJson).status, 400u);
    EXPECT_EQ(client.request(bhttp::verb::delete_, "/positions", "[1,-2]", kJson).status, 422u);
    const std::string huge = "[" + std::string(3 * 1024 * 1024, ' ') + "1]";
    HttpClient once(server.port());  // a refused oversized body ends its connection
    EXPECT_EQ(once.request(bhttp::verb::delete_, "/positions", huge, kJson).status, 413u);
    EXPECT_EQ(redis.cli({"HLEN", std::string(kNs) + ":position_data"}), "3");

    Answer deleted = client.request(bhttp::verb::delete_, "/positions", "[3, 1, 3, 99]", kJson);
    EXPECT_EQ(deleted.status, 204u);
    EXPECT_EQ(deleted.body, "");
    EXPECT_EQ(redis.cli({"HKEYS", std::string(kNs) + ":position_data"}), "2");
    EXPECT_EQ(redis.cli({"HGET", std::string(kNs) + ":mac_connections", "1"}), "kept");
    // An empty list is nothing to do, not an error.
    EXPECT_EQ(client.request(bhttp::verb::delete_, "/positions", "[]", kJson).status, 204u);
    EXPECT_EQ(redis.cli({"HKEYS", std::string(kNs) + ":position_data"}), "2");
}

TEST(HttpPositions, ARefusedCommandAnswers500AfterOneErrorLine) {
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());
    hset(redis, "position_data", "1", stored_position(1, 1));

    const RefusedCommand cases[] = {
        {"hgetall", bhttp::verb::get, "/positions", ""},
        {"hgetall", bhttp::verb::get, "/mac-tables", ""},
        {"hget", bhttp::verb::get, "/positions/1", ""},
        {"hdel", bhttp::verb::delete_, "/positions", "[1]"},
    };
    expect_500_after_one_error_line(redis, client, cases);
    EXPECT_EQ(redis.cli({"HLEN", std::string(kNs) + ":position_data"}), "1");
    // The route serves again once the store takes the command.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.request(bhttp::verb::get, "/positions").status, 200u);
}

TEST(HttpPositions, RequestsWaitingTogetherShareOneReadOfTheHash) {
    WhiteListReset reset;
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    const std::string a = stored_position(1, 100);
    const std::string b = stored_position(2, 200);
    const std::string c = stored_position(3, 300);
    hset(redis, "position_data", "1", a);
    hset(redis, "position_data", "2", b);
    hset(redis, "position_data", "3", c);
    hset(redis, "position_data", "4", "nonsense");
    // The field order of the reply is Redis's: the answers follow it.
    std::vector<std::string> order;
    for (const std::string& value : {a, b, c}) order.push_back(value);
    auto joined = [&](std::vector<std::string> kept) {
        std::string out = "[";
        for (const std::string& value : order) {
            if (std::find(kept.begin(), kept.end(), value) == kept.end()) continue;
            if (out.size() > 1) out += ",";
            out += value;
        }
        return out + "]";
    };
    const std::string hash_order = redis.cli({"HVALS", std::string(kNs) + ":position_data"});
    std::sort(order.begin(), order.end(),
              [&](const std::string& x, const std::string& y) { return hash_order.find(x) < hash_order.find(y); });

    const struct {
        const char* target;
        std::string expected;
    } cases[] = {
        {"/positions", joined({a, b, c})},
        {"/positions?start=100&end=200", joined({a, b})},
        {"/positions?start=300", joined({c})},
        {"/positions?start=300&end=100", "[]"},
        {"/positions?end=99", "[]"},
        {"/positions?start=150&end=250", joined({b})},
    };
    constexpr std::size_t kRequests = 18;
    redis.cli({"CONFIG", "RESETSTAT"});
    // Redis holds every command for a while: the read of whichever request
    // comes first waits there, and the requests that come meanwhile wait
    // together for the next one.
    redis.cli({"CLIENT", "PAUSE", "1500", "ALL"});
    std::vector<Answer> answers(kRequests);
    std::vector<TestThread> clients;
    for (std::size_t i = 0; i < kRequests; ++i) {
        clients.emplace_back([&, i] {
            HttpClient client(server.port());
            answers[i] = client.request(bhttp::verb::get, cases[i % std::size(cases)].target);
        });
    }
    for (auto& client : clients) client.join();
    for (std::size_t i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(cases[i % std::size(cases)].target);
        EXPECT_EQ(answers[i].status, 200u);
        EXPECT_EQ(answers[i].body, cases[i % std::size(cases)].expected);
    }
    const std::string stats = redis.cli({"INFO", "commandstats"});
    const auto at = stats.find("cmdstat_hgetall:calls=");
    ASSERT_NE(at, std::string::npos) << stats;
    const int reads = std::stoi(stats.substr(at + std::string_view("cmdstat_hgetall:calls=").size()));
    EXPECT_GE(reads, 1);
    EXPECT_LE(reads, 2) << stats;

    // A value written after a shared read is in the next request's answer.
    const std::string d = stored_position(5, 500);
    hset(redis, "position_data", "5", d);
    HttpClient client(server.port());
    EXPECT_EQ(client.request(bhttp::verb::get, "/positions?start=500").body, "[" + d + "]");
}

// A client may half-close once its request is sent and still read: the read
// that Redis holds meanwhile is answered all the same.
TEST(HttpPositions, AClientThatHalfClosesAfterItsRequestGetsTheAnswer) {
    RedisServer redis;
    TcpProxy proxy(redis.port());
    TestHttpServer server(http::build_routes(),
                          services_for("redis://127.0.0.1:" + std::to_string(proxy.port()) + "/?protocol=resp3", kNs));
    const std::string stored = stored_position(7, 700);
    hset(redis, "position_data", "7", stored);
    // The end of the client's input lies right behind its request, so the
    // server meets it as soon as it listens for more; Redis hears the read
    // (the pool's first connection included) only after that.
    proxy.hold();
    HttpClient client(server.port());
    client.send_raw("GET /positions/7 HTTP/1.1\r\nHost: x\r\n\r\n");
    client.half_close();
    ASSERT_TRUE(wait_until([&] { return proxy.holds_client_bytes(); }));
    proxy.release();
    const Answer answer = client.read_answer();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, stored);
    EXPECT_TRUE(client.closed_by_server());
}

}  // namespace
}  // namespace quorvex::test
