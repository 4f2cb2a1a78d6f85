#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/service_process.hpp"

// The real ClickHouse engine (chDB) behind ClickHouse's HTTP interface, served
// by tests/support/clickhouse-gateway/gateway.js on a free loopback port with
// a data folder of its own. Needs the engine installed beside the gateway by
// scripts/install-test-engine.sh (scripts/test.sh runs it).
namespace quorvex::test {

struct ClickHouseGatewayOptions {
    std::string user = "default";
    std::string password;
};

class ClickHouseGateway {
public:
    // Starts the gateway and waits until it answers /ping; throws when it does not.
    explicit ClickHouseGateway(ClickHouseGatewayOptions options = {});
    ~ClickHouseGateway();
    ClickHouseGateway(const ClickHouseGateway&) = delete;
    ClickHouseGateway& operator=(const ClickHouseGateway&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;

    // Stops the gateway (the engine with it); start() brings it back on the
    // same port with the same data.
    void stop();
    void start();

    // Runs one statement over HTTP with the gateway's credentials and gives the
    // reply's body (TabSeparated unless the statement names a format); throws
    // std::runtime_error with the server's text when it fails.
    std::string query(std::string_view sql) const;

    // What the gateway wrote, for failure messages.
    std::string log() const;

private:
    ClickHouseGatewayOptions options_;
    HeldPort hold_;
    std::uint16_t port_ = 0;
    std::string dir_;
    ServiceProcess process_;
};

// One HTTP/1.0 request to a loopback port: the status code and the body.
struct HttpReply {
    int status = 0;
    std::string body;
};
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target, std::string_view headers,
                       std::string_view body);

}  // namespace quorvex::test
