/*
 * Puts a TCP forwarder on a free loopback port in front of a server on another loopback port. The
 * constructor binds the listener and then starts one acceptor thread. For each client, that thread
 * connects to the target and starts a forwarding thread that copies bytes both ways. Each
 * forwarding thread checks the shared `held_` flag and its own stall flag on every turn. The
 * destructor raises `stopping_`, so every loop ends within one poll or sleep, and then joins the
 * acceptor before the forwarders. `mutex_` guards the thread list and the stall flags.
 */
#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>

namespace quorvex::test {

namespace {

// Port 0 lets the kernel choose a free port at bind time.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Moves what is readable on `from` to `to`; false once either side is done.
bool pass(int from, int to) {
    // Each call reads at most 16 KiB once, so a busy side cannot keep `forward` from turning to
    // the other socket.
    std::array<char, 16 * 1024> buffer;
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    // Zero means the peer closed and a negative value means an error; either one ends the
    // connection.
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
        // `send` may take only part of the data, so the loop resumes at `sent`. MSG_NOSIGNAL makes
        // a closed peer return an error instead of raising SIGPIPE in the test process.
        const ssize_t m = ::send(to, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) return false;
        sent += m;
    }
    return true;
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("proxy: no socket");
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Port 0 here; `getsockname` below reads the port that was chosen.
    sockaddr_in address = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("proxy: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // Set before the acceptor thread starts, so `port()` is valid as soon as the constructor
    // returns.
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpProxy::~TcpProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Once the acceptor is joined, no thread can be added, so the joins below see a fixed list.
    // `forward` never takes `mutex_`, so holding the lock while joining cannot block them.
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& thread : threads_) thread.join();
}

void TcpProxy::accept_loop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 20 ms limit bounds how long the loop takes to notice `stopping_`; a timeout or a
        // poll error just retries.
        if (::poll(&waiting, 1, 20) <= 0) continue;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target = loopback(target_port_);
        // If the target cannot be reached, the client is closed at once and is not counted in
        // `accepted_`.
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            continue;
        }
        ++accepted_;
        // Shared between `stalls_` and the forwarding thread, so the flag outlives whichever drops
        // it first.
        auto stalled = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        stalls_.push_back(stalled);
        threads_.emplace_back([this, client, server, stalled] { forward(client, server, stalled); });
    }
}

void TcpProxy::stall_open_connections() {
    std::lock_guard lock(mutex_);
    // Only connections already in `stalls_` are flagged; later connections start with their own
    // false flag.
    for (auto& stalled : stalls_) *stalled = true;
}

void TcpProxy::forward(int client, int server, std::shared_ptr<std::atomic<bool>> stalled) {
    std::array<pollfd, 2> sides{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
    while (!stopping_) {
        // Checked before `held_`, so a stalled connection stays stalled after `release()`.
        if (*stalled) {
            // Holds both sockets open and reads nothing: to either end the other has gone silent.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (held_) {
            int waiting = 0;
            // FIONREAD reports the bytes queued on the client socket without reading them. Only
            // the client side is checked, and the flag is not cleared here.
            if (::ioctl(client, FIONREAD, &waiting) == 0 && waiting > 0) client_bytes_held_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (::poll(sides.data(), sides.size(), 20) <= 0) continue;
        // Checked again because a stall or hold may have begun during the poll; bytes that arrived
        // meanwhile stay unread.
        if (*stalled || held_) continue;
        // POLLHUP and POLLERR also go to `pass`, whose read then returns 0 or an error. That
        // breaks the loop and closes both sockets, which ends the connection for the other side
        // too.
        if ((sides[0].revents & (POLLIN | POLLHUP | POLLERR)) && !pass(client, server)) break;
        if ((sides[1].revents & (POLLIN | POLLHUP | POLLERR)) && !pass(server, client)) break;
    }
    ::close(client);
    ::close(server);
}

}  // namespace quorvex::test
