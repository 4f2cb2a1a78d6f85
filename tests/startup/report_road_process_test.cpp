// The whole report road in the built server: a site put through the API, a
// position source sent by UDP, and the located position stored, served and
// the device recorded with the sender's address.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/structs.hpp"
#include "http/http_support.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"
#include "support/wait_until.hpp"

namespace quorvex::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Header list for requests that carry a JSON body.
const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

// A satellite region of about 200 m around the default map centre.
const std::string kSite =
    R"([{"id":1,"points":[{"latitude":22.595,"longitude":113.869},{"latitude":22.595,"longitude":113.871},)"
    R"({"latitude":22.597,"longitude":113.871},{"latitude":22.597,"longitude":113.869}],"height":0.0,)"
    R"("map_id":9,"kind":"gnss","outer":false,"hole":false,"max_speed":3.0,"max_outer_distance":2.0}])";

// Builds the UDP payload: a one-element JSON array wrapping the program's own serialisation of the
// position data with "moving" and "restarted" flags. Latitude 22.596 and longitude 113.870 fall
// inside kSite's square, 22.595 to 22.597 by 113.869 to 113.871.
std::string source_datagram(std::uint64_t mac, std::int64_t ts) {
    db::PositionData pd;
    pd.mac = mac;
    pd.ts = ts;
    pd.latitude = 22.596;
    pd.longitude = 113.870;
    pd.located_by = 3;
    pd.reliability = 2;
    return R"([{"pd":)" + db::write_position_data(pd) + R"(,"moving":true,"restarted":false}])";
}

TEST(ReportRoad, UdpSourceIsLocatedStoredServedAndItsDeviceRecorded) {
    RedisServer redis;
    const std::string dir = make_temp_dir("quorvex-road");
    const std::uint16_t http_port = free_loopback_port();
    const std::uint16_t udp_port = free_loopback_port();
    // Started through env with only the listed variables, so settings come from these alone;
    // QXD_REDIS_DB "road" shows up as the "road:" key prefix checked below, and output goes to
    // server.log in the temp directory.
    ServiceProcess server("env",
                          plain_env_args({"PATH=/usr/bin:/bin", "SPDLOG_LEVEL=info", "NO_COLOR=1",
                                          "QXD_REDIS_URI=" + redis.url("/?protocol=resp3"), "QXD_REDIS_DB=road",
                                          "QXD_HTTP_PORT=" + std::to_string(http_port),
                                          "QXD_UDP_PORT=" + std::to_string(udp_port)},
                                         QUORVEX_BINARY),
                          dir + "/server.log");
    ASSERT_TRUE(wait_for_listener(http_port, 20s));
    HttpClient client(http_port);
    // The site is stored before any datagram is sent, so the reported position falls inside a
    // region the server already knows; 204 means accepted with no body.
    ASSERT_EQ(client.request(bhttp::verb::put, "/constraints", kSite, kJson).status, 204u);

    asio::io_context io;
    // Bound to port 0 on loopback, so the system picks the port; that port is what the device
    // record must show later.
    asio::ip::udp::socket device(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The current time in milliseconds since the epoch, so the report is fresh; the same value
    // must come back in the served position.
    const auto ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    device.send_to(asio::buffer(source_datagram(4242, ts)),
                   asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), udp_port));

    Answer position;
    // Location happens after the datagram arrives, so the route is polled until it answers 200 or
    // 10 s pass; on failure the last status and body are printed.
    ASSERT_TRUE(wait_until(
        [&] {
            position = client.request(bhttp::verb::get, "/positions/4242");
            return position.status == 200u;
        },
        10s))
        << position.status << " " << position.body;
    EXPECT_THAT(position.body, HasSubstr(R"("mac":4242)"));
    EXPECT_THAT(position.body, HasSubstr(R"("ts":)" + std::to_string(ts)));
    // The position cache in Redis holds a record for the device, keyed by its MAC in decimal.
    EXPECT_THAT(redis.cli({"HGET", "road:position_cache", "4242"}), HasSubstr(R"("count":)"));

    // The device is recorded after it was located, with the sender's address.
    const std::string record = redis.cli({"HGET", "road:mac_connections", "4242"});
    EXPECT_THAT(record, HasSubstr(R"("protocol":1)"));
    // The recorded address is loopback plus the local port the device socket was given.
    EXPECT_THAT(record, HasSubstr("127.0.0.1:" + std::to_string(device.local_endpoint().port())));

    // Reached only when no ASSERT above has ended the test early.
    remove_tree(dir);
}

}  // namespace
}  // namespace quorvex::test
