/*
 * Runs the built server binary as child processes, each through env with only the listed variables
 * and its log written to a file. Two such processes share one Redis namespace: an event posted to
 * either must reach the event streams of both, and a firmware event must be served as the image by
 * each. A port that is not a number, is out of range, is empty or is taken must end the process
 * with status 1, one error line, and no listening line.
 */
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/structs.hpp"
#include "http/http_support.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"

// The built server as operators meet it: real processes on one Redis namespace.
namespace quorvex::test {
namespace {

using namespace std::chrono_literals;

// PATH is kept minimal, and NO_COLOR asks for plain log text so lines can be matched. The port is
// passed as text so that invalid values can be tried.
std::vector<std::string> server_env(const RedisServer& redis, std::string http_port, std::string ns = "xproc") {
    return {"PATH=/usr/bin:/bin", "SPDLOG_LEVEL=info",
            "NO_COLOR=1",         "QXD_REDIS_URI=" + redis.url("/?protocol=resp3"),
            "QXD_REDIS_DB=" + ns, "QXD_HTTP_PORT=" + http_port};
}

// Returns the whole file; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServerProcess {
public:
    // Runs the binary under env with the server's variables, logging to server-<port>.log in the
    // given directory.
    ServerProcess(const RedisServer& redis, std::uint16_t port, const std::string& dir)
        : port_(port),
          process_("env", plain_env_args(server_env(redis, std::to_string(port)), QUORVEX_BINARY),
                   dir + "/server-" + std::to_string(port) + ".log") {}

    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    ServiceProcess process_;
};

TEST(HttpProcesses, AnEventPostedToEitherProcessReachesTheStreamsOfBoth) {
    RedisServer redis;
    const std::string dir = make_temp_dir("quorvex-http");
    ServerProcess first(redis, free_loopback_port(), dir);
    ServerProcess second(redis, free_loopback_port(), dir);
    // Waits up to 20 s for each process to accept connections before reading the log.
    ASSERT_TRUE(wait_for_listener(first.port(), 20s));
    ASSERT_TRUE(wait_for_listener(second.port(), 20s));
    const std::string log = read_file(dir + "/server-" + std::to_string(first.port()) + ".log");
    EXPECT_NE(log.find("INFO quorvex::http: HTTP Server listening on 0.0.0.0:" + std::to_string(first.port())),
              std::string::npos)
        << log;

    HttpClient stream_of_first(first.port());
    HttpClient stream_of_second(second.port());
    // Streams are opened before anything is posted, since a stream carries only events sent after
    // it opened.
    ASSERT_EQ(stream_of_first.open_stream("/sse-event").status, 200u);
    ASSERT_EQ(stream_of_second.open_stream("/sse-event").status, 200u);

    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    HttpClient poster_to_first(first.port());
    HttpClient poster_to_second(second.port());
    EXPECT_EQ(poster_to_first.request(bhttp::verb::post, "/send-event", R"({"id":7,"data":[104,105]})", json).status,
              204u);
    EXPECT_EQ(poster_to_second.request(bhttp::verb::post, "/send-event", R"({"id":8,"data":[]})", json).status, 204u);

    // Both streams see both events in the same order, whichever process each was posted to.
    const std::string both = "data: {\"id\":7,\"data\":[104,105]}\n\ndata: {\"id\":8,\"data\":[]}\n\n";
    EXPECT_EQ(stream_of_first.read_stream_until("\n\n", 2), both);
    EXPECT_EQ(stream_of_second.read_stream_until("\n\n", 2), both);

    // The firmware event's handler runs in both processes: each serves the image.
    const std::uint64_t firmware_id = db::event_id("kq2-od");
    EXPECT_EQ(poster_to_first
                  .request(bhttp::verb::post, "/send-event",
                           "{\"id\":" + std::to_string(firmware_id) + ",\"data\":[1,2,3]}", json)
                  .status,
              204u);
    // Reading each stream past the firmware event shows it has reached both processes before their
    // images are asked for.
    stream_of_first.read_stream_until("\n\n");
    stream_of_second.read_stream_until("\n\n");
    // Each process serves the posted bytes 1, 2, 3 as the image.
    EXPECT_EQ(poster_to_first.request(bhttp::verb::get, "/dfu/4g").body, std::string("\x01\x02\x03"));
    EXPECT_EQ(poster_to_second.request(bhttp::verb::get, "/dfu/4g").body, std::string("\x01\x02\x03"));
    remove_tree(dir);
}

TEST(HttpProcesses, AnHttpPortThatCannotBeBoundEndsTheProcessWithStatus1) {
    RedisServer redis;
    // Holding a bound port for the whole test keeps it taken for the last case.
    tcp::acceptor holder(test_io(), tcp::endpoint(tcp::v4(), 0));
    const std::string taken = std::to_string(holder.local_endpoint().port());
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "Error: invalid port value\n"},
        {"70000", "Error: invalid port value\n"},
        {"", "Error: invalid port value\n"},
        {taken, "Error: Address already in use\n"},
    };
    for (const auto& [port, error] : cases) {
        SCOPED_TRACE(port);
        // The binary is run directly with the server's environment; only its exit status and
        // output are checked.
        ProcessResult result = run_process(QUORVEX_BINARY, {}, server_env(redis, port));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, error);
        EXPECT_EQ(result.out.find("HTTP Server listening"), std::string::npos) << result.out;
    }
}

}  // namespace
}  // namespace quorvex::test
