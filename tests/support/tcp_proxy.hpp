#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A TCP forwarder on a loopback port in front of a server on another, for the
// failures a real network has and a local server does not: told to stall, it
// stops moving bytes either way while every socket stays open, as a peer does
// that vanished without a word (a host crash, a partition, a failover).
namespace quorvex::test {

class TcpProxy {
public:
    // Listens on a free loopback port and forwards each accepted connection to
    // 127.0.0.1:`target_port`.
    explicit TcpProxy(std::uint16_t target_port);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // The connections open now stop forwarding for good (nothing is read,
    // nothing closed); connections made later forward as usual, as they would
    // to a server that took over.
    void stall_open_connections();
    // Connections accepted so far.
    int accepted() const { return accepted_; }
    // Every connection, open or made later, moves nothing until release(): a
    // request sent meanwhile waits, unread, until the test has arranged what
    // must happen before its answer.
    void hold() { held_ = true; }
    void release() { held_ = false; }
    // Whether a client sent bytes that a hold keeps back (not read by the proxy yet).
    bool holds_client_bytes() const { return client_bytes_held_; }

private:
    void accept_loop();
    void forward(int client, int server, std::shared_ptr<std::atomic<bool>> stalled);

    std::uint16_t target_port_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<bool> held_{false};
    std::atomic<bool> client_bytes_held_{false};
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<std::atomic<bool>>> stalls_;  // one per connection
    std::thread acceptor_;
};

}  // namespace quorvex::test
