// GET and PUT /nb-gateways against a real redis-server, and the queries a
// full GET sends through a real mosquitto. A test that fills the gateway link
// empties it again, and one that sets a variable puts it back; the runner
// lets the configuration record be read afresh by the next test.
#include "http/nb_gateways.hpp"

#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/http_support.hpp"
#include "http/routes.hpp"
#include "kqnb/command.hpp"
#include "kqnb/records.hpp"
#include "mqtt/gateway_link.hpp"
#include "support/log_lines.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/redis_server.hpp"
#include "support/scoped_env.hpp"
#include "support/server_parts.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Prefix of every key these tests touch; the routes read and write the hash `nbg:nb_gateways`, and
// the test reads it back with HGET.
constexpr const char* kNs = "nbg";
const std::string kKey = std::string(kNs) + ":nb_gateways";

// Sent with each PUT so that the body reader accepts the body as JSON.
const std::pair<std::string, std::string> kJson{"content-type", "application/json"};

TEST(HttpNbGateways, PutCreatesOrKeepsAndGetListsWholeOrBrief) {
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());

    // With nothing stored, the brief form answers an empty JSON array.
    Answer empty = client.request(bhttp::verb::get, "/nb-gateways?brief=true");
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, "[]");
    // No gateway MQTT client is installed in this test, so the full form has no queries to send
    // and still answers "[]".
    EXPECT_EQ(client.request(bhttp::verb::get, "/nb-gateways").body, "[]") << "no gateway broker: nothing sent";

    // G1 is seeded with timestamp 5 and a base and sensor block, so the PUT below can show that it
    // leaves those blocks alone.
    redis.cli({"HSET", kKey, "G1",
               R"({"id":"G1","timestamp":5,"base":{"hw_ver":"h","sw_ver":"s","kind":null},"mqtt":null,"net_if":null,)"
               R"("wifi":null,"cat1":null,"freq":null,"power":null,"info":null,"sensor":{"high":125}})"});
    // The body repeats the key G2; the stored G2 must hold "yard", so the later of two repeated
    // keys is the one kept.
    Answer put = client.request(bhttp::verb::put, "/nb-gateways",
                                R"({"G1":{"name":"hall"},"G2":{"name":"x"},"G2":{"name":"yard","position":)"
                                R"({"latitude":22.5,"longitude":113.9,"height":1.5}}})",
                                {kJson});
    EXPECT_EQ(put.status, 204u);
    EXPECT_EQ(put.body, "");
    const auto g1 = kqnb::read_nb_gateway(redis.cli({"HGET", kKey, "G1"}));
    ASSERT_TRUE(g1);
    EXPECT_GT(g1->timestamp, 5);
    EXPECT_EQ(g1->info->name, std::optional<std::string>("hall"));
    EXPECT_EQ(g1->sensor, kqnb::NbSensor{125}) << "only info and the time stamp change";
    EXPECT_TRUE(g1->base);
    // G2 did not exist, so the PUT creates it with every block null except info and a fresh time
    // stamp.
    EXPECT_THAT(redis.cli({"HGET", kKey, "G2"}),
                MatchesRegex(R"(\{"id":"G2","timestamp":[0-9]+,"base":null,"mqtt":null,"net_if":null,"wifi":null,)"
                             R"("cat1":null,"freq":null,"power":null,"info":\{"name":"yard","position":)"
                             R"(\{"latitude":22.5,"longitude":113.9,"height":1.5\}\},"sensor":null\})"));
    // An empty object is accepted with 204.
    EXPECT_EQ(client.request(bhttp::verb::put, "/nb-gateways", "{}", {kJson}).status, 204u);

    // An unreadable value is planted: the brief form must skip it and log one line, and the full
    // form must pass it through unchanged.
    redis.cli({"HSET", kKey, "junk", "not a gateway"});
    LogLines log({"quorvex::http"});
    Answer brief = client.request(bhttp::verb::get, "/nb-gateways?brief=true");
    EXPECT_EQ(brief.status, 200u);
    EXPECT_EQ(brief.header(bhttp::field::content_type), "application/json");
    // In the store's order, which Redis chooses.
    const auto g1_now = kqnb::read_nb_gateway(redis.cli({"HGET", kKey, "G1"}));
    const auto g2_now = kqnb::read_nb_gateway(redis.cli({"HGET", kKey, "G2"}));
    ASSERT_TRUE(g1_now && g2_now);
    // A brief entry holds only info, sensor and timestamp, in that key order; an absent position
    // is written as null.
    const std::string hall = R"({"info":{"name":"hall","position":null},"sensor":{"high":125},"timestamp":)" +
                             std::to_string(g1_now->timestamp) + "}";
    const std::string yard = R"({"info":{"name":"yard","position":{"latitude":22.5,"longitude":113.9,"height":1.5}},)"
                             R"("sensor":null,"timestamp":)" +
                             std::to_string(g2_now->timestamp) + "}";
    EXPECT_TRUE(brief.body == "[" + hall + "," + yard + "]" || brief.body == "[" + yard + "," + hall + "]")
        << brief.body;
    EXPECT_EQ(log.lines().size(), 1u) << "the junk text, once";

    Answer full = client.request(bhttp::verb::get, "/nb-gateways?brief=false&other=1");
    EXPECT_EQ(full.status, 200u);
    // The stored texts unchanged, in the store's order.
    EXPECT_TRUE(full.body.starts_with("[") && full.body.ends_with("]"));
    EXPECT_THAT(full.body, HasSubstr("not a gateway"));
    EXPECT_THAT(full.body, HasSubstr(redis.cli({"HGET", kKey, "G1"})));
    EXPECT_THAT(full.body, HasSubstr(redis.cli({"HGET", kKey, "G2"})));
    // Nothing is added beyond the texts. The two brackets, the three stored texts and the two
    // commas between them make the whole length.
    EXPECT_EQ(full.body.size(), 2 + std::string("not a gateway").size() + redis.cli({"HGET", kKey, "G1"}).size() +
                                    redis.cli({"HGET", kKey, "G2"}).size() + 2);

    // "yes", "1" and a repeated `brief` are each refused with 400.
    for (const char* bad : {"/nb-gateways?brief=yes", "/nb-gateways?brief=1", "/nb-gateways?brief=true&brief=true"}) {
        EXPECT_EQ(client.request(bhttp::verb::get, bad).status, 400u) << bad;
    }
    // A name that is not a string, and an array in place of an object, are refused with 422, and
    // G3 is never written.
    EXPECT_EQ(client.request(bhttp::verb::put, "/nb-gateways", R"({"G3":{"name":1}})", {kJson}).status, 422u);
    EXPECT_EQ(client.request(bhttp::verb::put, "/nb-gateways", R"([])", {kJson}).status, 422u);
    EXPECT_EQ(redis.cli({"HGET", kKey, "G3"}), "");
}

// A store that refuses the write or the read makes each route answer 500.
TEST(HttpNbGateways, AStoreThatFailsAnswers500) {
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());
    // The store's default user loses HSET, so the PUT's write fails; the one log line is the error
    // for that failure.
    redis.cli({"ACL", "SETUSER", "default", "-hset"});
    LogLines log({"quorvex::http"});
    Answer put = client.request(bhttp::verb::put, "/nb-gateways", R"({"G1":{"name":"hall"}})", {kJson});
    EXPECT_EQ(put.status, 500u);
    EXPECT_EQ(log.lines().size(), 1u);
    // HSET is given back and HGETALL taken away, so the failure now lands on the brief GET's read.
    redis.cli({"ACL", "SETUSER", "default", "+hset", "-hgetall"});
    EXPECT_EQ(client.request(bhttp::verb::get, "/nb-gateways?brief=true").status, 500u);
}

// The process's gateway client on a broker, as the start-up would leave it.
void install_gateway_client(std::uint16_t port) {
    // Builds an MQTT client on the test's io context, starts it, sets the downlink topic, and
    // places the client in the locked gateway slot. `.get()` blocks until the slot holds the
    // client, so a server built afterwards finds it.
    mqtt::MqttOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.client_id = "http-nb-gateways";
    options.retry_delay = 200ms;
    auto client = std::make_shared<mqtt::MqttClient>(test_io().get_executor(), options, mqtt::MqttEvents{});
    client->start();
    // This topic must match the one the TopicRecorder below subscribes to, or no query would be
    // seen.
    mqtt::set_gateway_downlink_topic("kq/down/sgw");
    boost::asio::co_spawn(
        test_io(),
        [client]() -> boost::asio::awaitable<void> {
            auto lock = co_await mqtt::lock_gateway_mqtt_client();
            lock.store(client);
        },
        boost::asio::use_future)
        .get();
}

TEST(HttpNbGateways, FullListAsksTheGatewaysAndABrokerOutageCostsAtMostTheBudget) {
    RedisServer redis;
    MosquittoBroker broker;
    // Empties the gateway link again when the test ends, so later tests start clean.
    GatewayLinkReset link_reset;
    // Subscribed before any GET so that no query can be missed.
    TopicRecorder downlink(broker.port(), "kq/down/sgw");
    install_gateway_client(broker.port());
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());

    EXPECT_EQ(client.request(bhttp::verb::get, "/nb-gateways?brief=true").status, 200u);
    EXPECT_EQ(client.request(bhttp::verb::get, "/nb-gateways").status, 200u);
    ASSERT_TRUE(downlink.wait_for(1, 10s));
    // A short pause after the first message lets any extra message arrive, so ElementsAre can
    // prove that exactly one query was sent.
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(downlink.messages(), ElementsAre(kqnb::report_query_text())) << "the brief form sends nothing";

    // With the broker gone the queue fills; every full GET still answers in time.
    broker.stop();
    for (int i = 0; i < 15; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.request(bhttp::verb::get, "/nb-gateways").status, 200u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << i;
    }
}

TEST(HttpNbGateways, OldQueryFormSendsTheFiveBlockQueries) {
    // Set only for this test and put back afterwards; it switches the full GET to the older form
    // of query.
    const ScopedEnv query_old("QXD_NB_CMD_QUERY_OLD", "true");
    RedisServer redis;
    MosquittoBroker broker;
    GatewayLinkReset link_reset;
    TopicRecorder downlink(broker.port(), "kq/down/sgw");
    install_gateway_client(broker.port());
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());
    EXPECT_EQ(client.request(bhttp::verb::get, "/nb-gateways").status, 200u);
    // The older form sends five block queries, in the order base, mqtt, net_if, freq, power.
    ASSERT_TRUE(downlink.wait_for(5, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(downlink.messages(),
                ElementsAre(kqnb::state_query_text("base"), kqnb::state_query_text("mqtt"),
                            kqnb::state_query_text("net_if"), kqnb::state_query_text("freq"),
                            kqnb::state_query_text("power")));
}

}  // namespace
}  // namespace quorvex::test
