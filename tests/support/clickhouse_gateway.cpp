/*
 * Starts a Node gateway that answers ClickHouse-style HTTP queries from a local chDB engine, and
 * talks to it through a small blocking HTTP/1.0 client. The constructor checks that the engine is
 * installed, takes a loopback port from `hold_`, makes a temporary directory and calls start().
 * start() launches the process and polls until this process itself listens and `/ping` answers
 * `Ok.\n`; otherwise it stops the process and throws with the log. query() posts SQL with user and
 * key headers and throws on any status but 200. The destructor stops the process and removes the
 * directory.
 */
#include "support/clickhouse_gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvex::test {

namespace {

std::string gateway_dir() { return std::string(QUORVEX_SOURCE_DIR) + "/tests/support/clickhouse-gateway"; }

}  // namespace

// Speaks HTTP/1.0, so the server closes the connection after its reply and reading until end of
// stream yields the whole response; the 60 s receive timeout bounds a stalled read. A refused
// connection gives status 0 with the text "connection refused", and a reply that does not start
// with "HTTP/" or has no blank line gives status 0 with the raw text.
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target, std::string_view headers,
                       std::string_view body) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    timeval timeout{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return HttpReply{0, "connection refused"};
    }
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                          std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          std::string(body);
    // send may write only part of the request, so the loop resumes at `sent`. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE. On error it stops sending but still
    // reads whatever came back.
    for (std::size_t sent = 0; sent < request.size();) {
        const auto n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char chunk[65536];
    while (true) {
        const auto n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    HttpReply out;
    const auto end_of_head = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/", 0) != 0 || end_of_head == std::string::npos) return HttpReply{0, reply};
    // Takes the three characters after the first space, e.g. "HTTP/1.0 200 OK" gives 200.
    out.status = std::stoi(reply.substr(reply.find(' ') + 1, 3));
    out.body = reply.substr(end_of_head + 4);
    return out;
}

ClickHouseGateway::ClickHouseGateway(ClickHouseGatewayOptions options) : options_(std::move(options)) {
    if (!std::filesystem::exists(gateway_dir() + "/node_modules/chdb")) {
        throw std::runtime_error("chDB is not installed: run " + std::string(QUORVEX_SOURCE_DIR) +
                                 "/scripts/install-test-engine.sh (scripts/test.sh does)");
    }
    // Held for the gateway's life, restarts included: no other test process
    // picks the port meanwhile.
    port_ = hold_.port();
    dir_ = make_temp_dir("quorvex-clickhouse");
    // The destructor does not run when the constructor throws, so a failed start removes the
    // directory here before rethrowing.
    try {
        start();
    } catch (...) {
        remove_tree(dir_);
        throw;
    }
}

ClickHouseGateway::~ClickHouseGateway() {
    stop();
    remove_tree(dir_);
}

std::string ClickHouseGateway::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ClickHouseGateway::stop() { process_.stop(); }

void ClickHouseGateway::start() {
    // Assigning replaces any earlier process, so a restart reuses the same port and the same data
    // directory under `dir_`.
    process_ = ServiceProcess("node",
                              {gateway_dir() + "/gateway.js", "--port", std::to_string(port_), "--data", dir_ + "/data",
                               "--user", options_.user, "--password", options_.password},
                              dir_ + "/gateway.log");
    // Loading the engine takes a moment; the port opens once it is ready.
    // Another test process's gateway may answer on the port too: only this
    // one's own listener says it is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process_.alive()) break;
        // The listener check comes first, and a 200 alone is not enough: the body must be exactly
        // "Ok.\n".
        if (process_.listens_on(port_) && http_request(port_, "GET", "/ping", "", "").body == "Ok.\n") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Stopped before throwing so that a process that did start but never answered is not left
    // running.
    process_.stop();
    throw std::runtime_error("the ClickHouse gateway did not start:\n" + log());
}

std::string ClickHouseGateway::query(std::string_view sql) const {
    std::string headers = "X-ClickHouse-User: " + options_.user + "\r\n";
    // The key header is sent only when a password is set; the user header always is.
    if (!options_.password.empty()) headers += "X-ClickHouse-Key: " + options_.password + "\r\n";
    const auto reply = http_request(port_, "POST", "/", headers, sql);
    if (reply.status != 200)
        throw std::runtime_error("query failed (" + std::to_string(reply.status) + "): " + reply.body);
    return reply.body;
}

std::string ClickHouseGateway::log() const {
    std::ifstream in(dir_ + "/gateway.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quorvex::test
