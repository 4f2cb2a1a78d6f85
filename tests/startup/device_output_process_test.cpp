// What the built server makes of device input besides positions, seen from
// outside over loopback with a real redis-server and a real mosquitto: the raw
// record of every TCP chunk, UDP datagram and gateway message (on the
// redirect topic), the events that device frames raise (on GET /sse-event),
// and a start-up that goes on past redirect URIs it cannot use.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/structs.hpp"
#include "http/http_support.hpp"
#include "kq4g/parser_support.hpp"
#include "mqtt/client.hpp"
#include "parsers/frames.hpp"
#include "support/async_run.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"
#include "support/wait_until.hpp"

namespace quorvex::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using Bytes = std::vector<std::uint8_t>;

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The built server on free loopback ports, its log in a file of its own.
class Server {
public:
    Server(const RedisServer& redis, std::vector<std::string> environment)
        : dir_(make_temp_dir("quorvex-device-output")), http_port_(free_loopback_port()) {
        std::vector<std::string> variables = {"PATH=/usr/bin:/bin", "SPDLOG_LEVEL=info", "NO_COLOR=1",
                                              "QXD_REDIS_URI=" + redis.url("/?protocol=resp3"), "QXD_REDIS_DB=out",
                                              "QXD_HTTP_PORT=" + std::to_string(http_port_)};
        variables.insert(variables.end(), environment.begin(), environment.end());
        process_ = ServiceProcess("env", plain_env_args(variables, QUORVEX_BINARY), log_path());
    }
    ~Server() {
        process_.stop();
        remove_tree(dir_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t http_port() const { return http_port_; }
    std::string log() const { return file_text(log_path()); }
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 20s) const {
        return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
    }

private:
    std::string log_path() const { return dir_ + "/server.log"; }

    std::string dir_;
    std::uint16_t http_port_;
    ServiceProcess process_;
};

// A client of the broker that publishes as a gateway would.
std::shared_ptr<mqtt::MqttClient> gateway_publisher(std::uint16_t port) {
    mqtt::MqttOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.client_id = "test-gateway";
    options.clean_session = true;
    options.retry_delay = 200ms;
    auto client = std::make_shared<mqtt::MqttClient>(test_io().get_executor(), options, mqtt::MqttEvents{});
    client->start();
    return client;
}

void publish(const std::shared_ptr<mqtt::MqttClient>& client, const std::string& topic, const std::string& payload) {
    ASSERT_TRUE(run_async(client->publish(topic, payload, 0, false)));
}

// A tracker's TCP connection on loopback; its peer text is what the server names it by.
struct Tracker {
    explicit Tracker(std::uint16_t port) : socket(io) {
        socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    std::string peer_text() const { return "127.0.0.1:" + std::to_string(socket.local_endpoint().port()); }
    void send(const Bytes& bytes) { asio::write(socket, asio::buffer(bytes)); }

    asio::io_context io;
    asio::ip::tcp::socket socket;
};

struct RawRecord {
    std::string tag;
    Bytes data;
    std::int64_t dt = 0;
};

// The raw records among the redirect's messages.
std::vector<RawRecord> raw_records(const std::vector<std::string>& messages) {
    std::vector<RawRecord> out;
    for (const auto& text : messages) {
        const auto message = nlohmann::json::parse(text);
        if (message.at("type") != "raw_data") continue;
        for (const auto& record : message.at("data")) {
            out.push_back({record.at("tag").get<std::string>(), record.at("data").get<Bytes>(),
                           record.at("dt").get<std::int64_t>()});
        }
    }
    return out;
}

const RawRecord* find_tag(const std::vector<RawRecord>& records, const std::string& tag) {
    for (const auto& record : records) {
        if (record.tag == tag) return &record;
    }
    return nullptr;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each unit of input leaves its raw record with where it came from and its
// bytes, also when what it carries does not decode: a JT808 frame whose check
// code is wrong, a datagram that is no JSON, a gateway message of neither
// protocol, an empty gateway message.
TEST(DeviceRawRecords, EveryChunkDatagramAndGatewayMessageIsRecordedAsReceived) {
    RedisServer redis;
    MosquittoBroker broker;
    const std::string broker_address = "127.0.0.1:" + std::to_string(broker.port());
    TopicRecorder redirect(broker.port(), "out/raw");
    const std::uint16_t tcp_port = free_loopback_port();
    const std::uint16_t udp_port = free_loopback_port();
    Server server(redis, {"QXD_DB_URI=redirect+mqtt://" + broker_address + "?client_id=raw-redirect&topic=out/raw",
                          "QXD_MQTT_URI=mqtt://" + broker_address + "?client_id=raw-gateway",
                          "QXD_TCP_PORT=" + std::to_string(tcp_port), "QXD_UDP_PORT=" + std::to_string(udp_port)});
    ASSERT_TRUE(wait_for_listener(server.http_port(), 20s)) << server.log();
    ASSERT_TRUE(wait_for_listener(tcp_port, 10s)) << server.log();
    ASSERT_TRUE(server.wait_for_log("Redirector connected to MQTT broker")) << server.log();
    ASSERT_TRUE(server.wait_for_log("INFO quorvex::mqtt: Connected to MQTT broker")) << server.log();

    // The gateway's subscription is in place once a probe's record comes back.
    auto gateway = gateway_publisher(broker.port());
    ASSERT_TRUE(wait_until(
        [&] {
            publish(gateway, "kq/up/sgw/probe", "probe");
            return redirect.wait_for(1, 500ms);
        },
        15s))
        << server.log();
    const std::int64_t before = now_ms();

    Bytes frame = jt808(42, 0x0200, 1, Report{}.body());
    frame[5] = frame[5] == 0x00 ? 0x01 : 0x00;  // a head byte changed: the check code no longer matches
    Tracker tracker(tcp_port);
    tracker.send(frame);

    asio::io_context io;
    asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string datagram = R"([{"pd":{"mac":)";
    sender.send_to(asio::buffer(datagram), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), udp_port));
    const std::string sender_text = "127.0.0.1:" + std::to_string(sender.local_endpoint().port());

    const std::string topic = "kq/up/sgw/G1/raw data ";  // taken as it is, blanks and all
    publish(gateway, topic, "neither protocol");
    publish(gateway, "kq/up/sgw/G1/empty", "");

    const std::vector<std::pair<std::string, Bytes>> expected = {
        {"TCP " + tracker.peer_text(), frame},
        {"UDP " + sender_text, bytes_of(datagram)},
        {"MQTT " + topic, bytes_of("neither protocol")},
        {"MQTT kq/up/sgw/G1/empty", {}},
    };
    std::vector<RawRecord> records;
    const bool all_came = wait_until([&] {
        records = raw_records(redirect.messages());
        for (const auto& [tag, data] : expected) {
            if (!find_tag(records, tag)) return false;
        }
        return true;
    });
    ASSERT_TRUE(all_came) << ::testing::PrintToString(redirect.messages()) << server.log();
    for (const auto& [tag, data] : expected) {
        SCOPED_TRACE(tag);
        const RawRecord* record = find_tag(records, tag);
        EXPECT_EQ(record->data, data);
        EXPECT_GE(record->dt, before);
        EXPECT_LE(record->dt, now_ms());
    }
    const auto probes = std::count_if(records.begin(), records.end(),
                                      [](const RawRecord& record) { return record.tag == "MQTT kq/up/sgw/probe"; });
    EXPECT_EQ(records.size() - static_cast<std::size_t>(probes), expected.size()) << "one record per unit of input";
    EXPECT_THAT(server.log(), HasSubstr("Failed to deserialize PositionSource from UDP: "));
}

// The data of an event as the stream writes it: "data: " and the item's JSON.
std::string event_line(std::string_view tag, std::string_view data) {
    std::string bytes;
    for (const unsigned char c : data) {
        if (!bytes.empty()) bytes += ',';
        bytes += std::to_string(c);
    }
    return "data: {\"id\":" + std::to_string(db::event_id(tag)) + ",\"data\":[" + bytes + "]}";
}

std::vector<std::string> data_lines(const std::string& stream) {
    std::vector<std::string> out;
    std::istringstream in(stream);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("data: ")) out.push_back(line);
    }
    return out;
}

// The events of a tracker's result, progress and upgrade frames over TCP, and
// of a gateway's notice over MQTT, reach an event stream of the process: they
// travel the Redis event channel and come back into the broadcast.
TEST(DeviceEvents, TrackerAndGatewayEventsReachTheEventStream) {
    RedisServer redis;
    MosquittoBroker broker;
    const std::uint16_t tcp_port = free_loopback_port();
    Server server(redis, {"QXD_MQTT_URI=mqtt://127.0.0.1:" + std::to_string(broker.port()) + "?client_id=ev-gateway",
                          "QXD_TCP_PORT=" + std::to_string(tcp_port)});
    ASSERT_TRUE(wait_for_listener(server.http_port(), 20s)) << server.log();
    ASSERT_TRUE(wait_for_listener(tcp_port, 10s)) << server.log();
    ASSERT_TRUE(server.wait_for_log("INFO quorvex::mqtt: Connected to MQTT broker")) << server.log();

    HttpClient stream(server.http_port());
    ASSERT_EQ(stream.open_stream("/sse-event").status, 200u);

    // A probe notice until its event shows: the gateway's subscription is then in place.
    auto gateway = gateway_publisher(broker.port());
    const std::string probe = event_line("kq2-nb", R"({"cmd":4,"id":"probe","status":null,"type":null})");
    ASSERT_TRUE(wait_until(
        [&] {
            publish(gateway, "kq/up/sgw/probe/ack", R"([{"cmd":4}])");
            stream.read_stream_until(probe, 1, 500ms);
            return stream.streamed().find(probe) != std::string::npos;
        },
        15s))
        << server.log();
    Tracker tracker(tcp_port);
    const std::string addr = tracker.peer_text();
    tracker.send(concat({tm7e(2, 1, "01 01"), tm7e(2, 1, "02 01"), tm7e(2, 1, "03 01")}));
    tracker.send(tm7e(2, 1, "05 00"));
    publish(gateway, "kq/up/sgw/G1/ack", R"([{"cmd":2,"type":1}])");

    const std::vector<std::string> expected = {
        event_line("kq2-tr", R"({"addr":")" + addr + R"(","success":true})"),
        event_line("kq2-dr", R"({"addr":")" + addr + R"(","success":true})"),
        event_line("kq2-op", R"({"addr":")" + addr + R"(","offset":0})"),
        event_line("kq2-or", R"({"addr":")" + addr + R"(","success":false})"),
        event_line("kq2-nb", R"({"cmd":2,"id":"G1","status":null,"type":1})"),
    };
    const auto all_came = [&] {
        const auto lines = data_lines(stream.streamed());
        return std::all_of(expected.begin(), expected.end(), [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    };
    EXPECT_TRUE(wait_until(
        [&] {
            stream.read_stream_until("data: ", 1, 200ms);
            return all_came();
        },
        15s));
    std::vector<std::string> lines;
    for (auto& line : data_lines(stream.streamed())) {
        if (line != probe) lines.push_back(std::move(line));
    }
    // Each event goes over the channel on its own: only their set is fixed.
    EXPECT_THAT(lines, UnorderedElementsAreArray(expected)) << server.log();
}

// Redirect parts that cannot be used are each logged and skipped; the part
// after them is set up and the start-up runs to its end.
TEST(RedirectStartUp, UnusableRedirectUrisAreLoggedAndTheStartUpGoesOn) {
    RedisServer redis;
    MosquittoBroker broker;
    const std::string db_uri = "redirect+mqtt:///no-host|redirect+mqtt://127.0.0.1:70000|"
                               "redirect+mqtt://127.0.0.1?client_id=|redirect+mqtt://127.0.0.1:" +
                               std::to_string(broker.port()) + "?client_id=after-the-bad-ones";
    const std::vector<std::string> environment = {
        "QXD_DB_URI=" + db_uri, "QXD_REDIS_URI=" + redis.url("/?protocol=resp3"), "SPDLOG_LEVEL=info", "NO_COLOR=1",
        "QXD_HTTP_PORT=" + std::to_string(free_loopback_port())};
    const auto run = run_process(QUORVEX_BINARY, {}, environment, 25s, [](const std::string& out, const std::string&) {
        return out.find("Redirector connected to MQTT broker") != std::string::npos &&
               out.find("HTTP Server listening on") != std::string::npos;
    });
    ASSERT_TRUE(run.stopped) << run.out << run.err;
    std::vector<std::string> errors;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("ERROR quorvex::db::mqtt: ");
        if (at != std::string::npos) errors.push_back(line.substr(at));
    }
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "ERROR quorvex::db::mqtt: Invalid MQTT URI: Some(Invalid host)",
                          "ERROR quorvex::db::mqtt: Invalid MQTT URI: Some(invalid port number)",
                          "ERROR quorvex::db::mqtt: Invalid MQTT URI: Some(Empty client_id)",
                      }));
    EXPECT_THAT(run.out, HasSubstr("INFO quorvex::db::mqtt: Connecting to MQTT broker at (\"127.0.0.1\", " +
                                   std::to_string(broker.port()) + ")"));
    EXPECT_LT(run.out.find("Empty client_id"), run.out.find("HTTP Server listening on"));
}

}  // namespace
}  // namespace quorvex::test
