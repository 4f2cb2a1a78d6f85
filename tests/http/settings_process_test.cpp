// The settings routes between server processes that share one Redis
// namespace: announced settings reach every process, settings reloaded by
// the request change only the process that served it, constraints are read
// from Redis by each.
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_support.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"
#include "support/wait_until.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;

// Header list marking PUT bodies as JSON; sent with every put.
const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

// A quorvex server binary run as a child process against the test's Redis, with its own free port
// and its own log file in the test directory. The constructor blocks until the port accepts
// connections, then opens one HttpClient that is reused for every request.
class Server {
public:
    // log_path_ is built from port_, which works only because port_ is declared before log_path_
    // and so is initialised first.
    Server(const RedisServer& redis, const std::string& dir)
        : port_(free_loopback_port()), log_path_(dir + "/server-" + std::to_string(port_) + ".log") {
        // Run through env so the child gets only these variables: a fixed PATH, info logging
        // without colour, the Redis URL with RESP3, its port, and the namespace "shared". Every
        // server in a test uses that same namespace, which prefixes the keys, as shared:areas
        // below shows.
        process_ = ServiceProcess("env",
                                  plain_env_args({"PATH=/usr/bin:/bin", "SPDLOG_LEVEL=info", "NO_COLOR=1",
                                                  "QXD_REDIS_URI=" + redis.url("/?protocol=resp3"),
                                                  "QXD_REDIS_DB=shared", "QXD_HTTP_PORT=" + std::to_string(port_)},
                                                 QUORVEX_BINARY),
                                  log_path_);
        // Up to twenty seconds to start listening; on failure the child's log goes into the
        // exception message.
        if (!wait_for_listener(port_, 20s)) throw std::runtime_error("the server did not start: " + log());
        // Created only after the listener is up, so the client's connect succeeds.
        client_ = std::make_unique<HttpClient>(port_);
    }

    Answer put(const std::string& path, const std::string& body) {
        return client_->request(bhttp::verb::put, path, body, kJson);
    }
    std::string get(const std::string& path) { return client_->request(bhttp::verb::get, path).body; }
    // Polls GET until the body equals the expected text or the limit passes; used where a change
    // arrives through a Redis announcement and so may lag the PUT.
    bool answers(const std::string& path, const std::string& body, std::chrono::milliseconds limit = 10s) {
        return wait_until([&] { return get(path) == body; }, limit);
    }

    // Reads the whole file on each call, so it holds everything the child has written so far.
    std::string log() const {
        std::ifstream in(log_path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Splits the log on newlines and keeps lines containing " ERROR " with spaces on both sides; a
    // last line without a newline is still taken, because end is clamped to the size.
    std::vector<std::string> error_lines() const {
        std::vector<std::string> lines;
        std::string all = log();
        for (std::size_t at = 0; at < all.size();) {
            std::size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(at, end - at);
            if (line.find(" ERROR ") != std::string::npos) lines.push_back(line);
            // Past the last newline, at exceeds the size and the loop ends.
            at = end + 1;
        }
        return lines;
    }

private:
    std::uint16_t port_;
    std::string log_path_;
    ServiceProcess process_;
    // Declared last, so it is destroyed first and the connection closes before the process object
    // goes.
    std::unique_ptr<HttpClient> client_;
};

// Each test gets its own Redis and its own temporary directory; TearDown removes the directory
// along with the server logs.
class SettingsProcesses : public ::testing::Test {
protected:
    void TearDown() override { remove_tree(dir); }

    RedisServer redis;
    std::string dir = make_temp_dir("quorvex-settings");
};

TEST_F(SettingsProcesses, AnAnnouncedSettingReachesEveryProcess) {
    Server first(redis, dir);
    Server second(redis, dir);
    // The unknown key "a" is expected back unchanged from both processes.
    const std::string fences = R"([{"id":1,"points":[{"latitude":1.0,"longitude":2.0}],"heights":[0.0,3.0],"a":1}])";
    ASSERT_EQ(first.put("/fences", fences).status, 204u);
    EXPECT_TRUE(first.answers("/fences", fences));
    EXPECT_TRUE(second.answers("/fences", fences));

    // Put on the second process; the expected text has the integers written back as floats and
    // random_factor added as null.
    ASSERT_EQ(second.put("/rooms", R"([{"boundary":[],"entries":[],"position2":{"latitude":1,"longitude":2,"height":3}}])").status,
              204u);
    const std::string rooms =
        R"([{"boundary":[],"entries":[],"position2":{"latitude":1.0,"longitude":2.0,"height":3.0},"random_factor":null}])";
    EXPECT_TRUE(first.answers("/rooms", rooms));
    EXPECT_TRUE(second.answers("/rooms", rooms));

    ASSERT_EQ(first.put("/rssi-locator-conf", R"({"beacons":{"9":{"latitude":1,"longitude":2,"height":3}}})").status,
              204u);
    const std::string conf = R"({"beacons":{"9":{"latitude":1.0,"longitude":2.0,"height":3.0}}})";
    EXPECT_TRUE(second.answers("/rssi-locator-conf", conf));
    EXPECT_TRUE(first.answers("/rssi-locator-conf", conf));
    // Only the first process's log is checked for error lines.
    EXPECT_TRUE(first.error_lines().empty()) << first.log();
}

TEST_F(SettingsProcesses, SettingsReloadedByTheRequestChangeOnlyTheServingProcess) {
    Server first(redis, dir);
    Server second(redis, dir);
    const std::string stairs =
        R"([{"id":3,"beacons":[30],"route":[],"min_height":1.0,"rssi_threshold":-70,"reliability":2}])";
    const std::string switches =
        R"([{"id":1,"locate_mode":2,"beacons":[3],"threshold":-60,"position":{"latitude":1.0,"longitude":2.0,"height":3.0}}])";
    const std::string datums =
        R"([{"mac":5,"name":"d","position":{"latitude":1.0,"longitude":2.0,"height":3.0},"delta":0.0,"timestamp":0}])";
    // These three are reloaded by the process that served the PUT, so the first process answers
    // them at once, without polling.
    ASSERT_EQ(first.put("/rssi-stairs", stairs).status, 204u);
    ASSERT_EQ(first.put("/fast-switches", switches).status, 204u);
    ASSERT_EQ(first.put("/height-datums", datums).status, 204u);
    EXPECT_EQ(first.get("/rssi-stairs"), stairs);
    EXPECT_EQ(first.get("/fast-switches"), switches);
    EXPECT_EQ(first.get("/height-datums"), datums);

    // Constraints are read from Redis: the other process answers the new list at once.
    const std::string constraints =
        R"([{"id":7,"points":[],"height":0.0,"map_id":0,"kind":"vq","outer":false,"hole":false,"max_speed":3.0,"max_outer_distance":2.0}])";
    ASSERT_EQ(first.put("/constraints", constraints).status, 204u);
    // Read straight from Redis by the second process, so no polling is needed.
    EXPECT_EQ(second.get("/constraints"), constraints);
    EXPECT_EQ(first.put("/constraint-connectors", R"([{"id":2,"points":[]}])").status, 204u);
    EXPECT_EQ(second.get("/constraint-connectors"), R"([{"id":2,"points":[]}])");

    // An announced setting put afterwards is reloaded by the second process: had
    // anything been announced before it, that would have been handled first.
    ASSERT_EQ(first.put("/white-list", "[4]").status, 204u);
    // Waiting for the white list shows that the second process handled the announcement; its
    // stairs, switches and datums are still the empty tables.
    EXPECT_TRUE(second.answers("/white-list", "[4]"));
    EXPECT_EQ(second.get("/rssi-stairs"), "[]");
    EXPECT_EQ(second.get("/fast-switches"), "[]");
    EXPECT_EQ(second.get("/height-datums"), "[]");

    // A process started now loads what the first one stored.
    Server third(redis, dir);
    // At start a process loads every setting from Redis, including the three the second process
    // never reloaded.
    EXPECT_EQ(third.get("/rssi-stairs"), stairs);
    EXPECT_EQ(third.get("/fast-switches"), switches);
    EXPECT_EQ(third.get("/height-datums"), datums);
    EXPECT_EQ(third.get("/white-list"), "[4]");
}

TEST_F(SettingsProcesses, AnUnannouncedSettingWaitsForTheNextStart) {
    Server first(redis, dir);
    Server second(redis, dir);
    // Publish is taken from Redis's default user: the SET goes through, but the announcement is
    // refused.
    redis.cli({"ACL", "SETUSER", "default", "-publish"});
    Answer refused = first.put("/areas", R"([{"id":3,"data":[]}])");
    // The failed announcement gives a 500 with an empty body and exactly one NOPERM error line.
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body, "");
    const auto errors = first.error_lines();
    ASSERT_EQ(errors.size(), 1u) << first.log();
    EXPECT_NE(errors[0].find(" ERROR quorvex::http: NOPERM"), std::string::npos) << errors[0];
    // The value is in Redis even though its announcement failed.
    EXPECT_EQ(redis.cli({"GET", "shared:areas"}), R"([{"id":3,"data":[],"free_height":false}])");

    // With publish allowed again, announcements of other keys do not make either process reload
    // areas: both still answer "[]".
    redis.cli({"ACL", "SETUSER", "default", "+publish"});
    ASSERT_EQ(first.put("/fences", "[]").status, 204u);
    ASSERT_EQ(second.put("/gps-limiters", R"([{"id":1,"points":[]}])").status, 204u);
    EXPECT_TRUE(first.answers("/gps-limiters", R"([{"id":1,"points":[],"heights":null}])"));
    EXPECT_TRUE(second.answers("/gps-limiters", R"([{"id":1,"points":[],"heights":null}])"));
    EXPECT_EQ(first.get("/areas"), "[]");
    EXPECT_EQ(second.get("/areas"), "[]");

    // A new process reads areas from Redis at start, so the stored value finally takes effect.
    Server restarted(redis, dir);
    EXPECT_EQ(restarted.get("/areas"), R"([{"id":3,"data":[],"free_height":false}])");
}

}  // namespace
}  // namespace quorvex::test
