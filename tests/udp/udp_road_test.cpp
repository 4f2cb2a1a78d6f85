// The UDP gateway on the server's own road, over a real loopback socket and a
// real redis-server: its senders have done the admission themselves, so a
// datagram's sources are located whatever the white list and the height-datum
// stations say, while the TCP chunks' road, given the same sources, applies
// both.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "height_datum/height_datum.hpp"
#include "locator/site_fixture.hpp"
#include "mac_table/mac_connection.hpp"
#include "optimizer/white_list.hpp"
#include "startup/device_roads.hpp"
#include "support/async_run.hpp"
#include "support/redis_server.hpp"
#include "support/wait_until.hpp"
#include "udp/udp_gateway.hpp"

namespace quorvex::udp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::uint64_t kStation = 900;
constexpr std::uint64_t kAdmitted = 1;
constexpr std::uint64_t kNotAdmitted = 2;

db::PositionSource fix(std::uint64_t mac, std::int64_t ts, float x, float height = 0) {
    db::PositionSource source;
    source.pd = locator::site::position_at(x, 0, height, ts, mac);
    source.pd.located_by = 3;
    source.pd.reliability = 2;
    source.moving = true;
    return source;
}

std::string datagram(const std::vector<db::PositionSource>& sources) {
    std::string text = "[";
    for (const auto& source : sources) {
        if (text.size() > 1) text += ',';
        text += R"({"pd":)" + db::write_position_data(source.pd) + R"(,"moving":true,"restarted":false})";
    }
    return text + "]";
}

class UdpRoad : public ::testing::Test {
protected:
    void SetUp() override {
        height_datum::HeightDatum station;
        station.mac = kStation;
        station.position = locator::site::at(0, 0, 10.0f);
        height_datum::install_height_datums(height_datum::index_height_datums({station}));
        optimizer::WHITE_LIST.store(optimizer::WhiteList({kAdmitted}));
    }
    void TearDown() override {
        if (socket) asio::post(socket->get_executor(), [socket = socket] { socket->close(); });
        optimizer::WHITE_LIST.store(optimizer::WhiteList{});
        height_datum::install_height_datums({});
    }

    // The gateway's receive loop on the road the start-up gives it.
    std::uint16_t start_gateway(const redis::Store& on) {
        auto gateway = std::make_shared<const UdpGateway>(UdpGateway{on, roads.udp});
        socket = std::make_shared<udp::socket>(test::test_io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        asio::co_spawn(test::test_io(), udp_receive_loop(socket, gateway), asio::detached);
        return socket->local_endpoint().port();
    }
    std::string hget(const std::string& ns, const std::string& key, std::uint64_t field) {
        return server.cli({"HGET", ns + ":" + key, std::to_string(field)});
    }

    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 4};
    locator::site::Installed site{
        {locator::site::region(1, locator::site::box(-500, -500, 500, 500), 9, locator::ConstraintKind::gnss)}};
    startup::DeviceRoads roads = startup::device_roads(env::Env{});
    std::shared_ptr<udp::socket> socket;
};

TEST_F(UdpRoad, SourcesPassTheWhiteListAndStationsAreLocatedAsDevices) {
    const std::vector<db::PositionSource> sources{fix(kStation, 1000, 0, 12.5f), fix(kAdmitted, 1000, 0),
                                                  fix(kNotAdmitted, 1000, 3)};

    // The same sources on the TCP chunks' road: the station's report moves its
    // datum and the device the list does not admit is dropped.
    const redis::Store tcp_store{pool, "viatcp"};
    EXPECT_THAT(test::run_async(roads.tcp(tcp_store, sources)), ElementsAre(kAdmitted));
    EXPECT_THAT(hget("viatcp", "height_datum_delta", kStation), HasSubstr(R"("delta":2.5)"));
    EXPECT_EQ(hget("viatcp", "position_data", kStation), "");
    EXPECT_EQ(hget("viatcp", "position_data", kNotAdmitted), "");

    asio::io_context io;
    udp::socket sender(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string sender_text = "127.0.0.1:" + std::to_string(sender.local_endpoint().port());
    const std::uint16_t port = start_gateway(redis::Store{pool, "viaudp"});
    sender.send_to(asio::buffer(datagram(sources)), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));

    // Over UDP every source is located, stored and recorded with its sender.
    for (const std::uint64_t mac : {kStation, kAdmitted, kNotAdmitted}) {
        SCOPED_TRACE(mac);
        ASSERT_TRUE(test::wait_until([&] { return !hget("viaudp", "mac_connections", mac).empty(); }));
        const auto record = mac_table::read_mac_connection(hget("viaudp", "mac_connections", mac));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->protocol, mac_table::kProtocolUdp);
        EXPECT_EQ(record->addr, sender_text);
        EXPECT_THAT(hget("viaudp", "position_data", mac), HasSubstr(R"("ts":1000)"));
    }
    EXPECT_EQ(hget("viaudp", "height_datum_delta", kStation), "") << "the station's datum is left alone";
}

}  // namespace
}  // namespace quorvex::udp
