// The fixtures that start real services: a service is up only once its own
// process listens on its port, and the port stays held for the fixture's life.
// Test processes run side by side: another one's service answering on the
// same port would otherwise pass for this one's, to vanish under the test
// when the other test ends it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/mosquitto_broker.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"

namespace quorvex::test {
namespace {

int new_socket(int family) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    return fd;
}

// A socket of this process, closed when it goes.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback4(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Binds to loopback on `port` (0: one the kernel picks); the port, or 0 when taken.
std::uint16_t bind_to(const Socket& socket, std::uint16_t port) {
    auto address = loopback4(port);
    socklen_t length = sizeof address;
    if (bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

TEST(ServiceFixtures, AProcessListensOnlyOnTheSocketsItHoldsListening) {
    const RedisServer other;
    EXPECT_FALSE(listens_on(getpid(), other.port())) << "another process's listener";

    // An accepted connection keeps the port as its own after the listener is
    // gone: a socket on the port, but no listener.
    std::uint16_t port = 0;
    {
        auto listener = std::make_unique<Socket>(new_socket(AF_INET));
        port = bind_to(*listener, 0);
        ASSERT_NE(port, 0);
        ASSERT_EQ(listen(listener->fd(), 1), 0);
        EXPECT_TRUE(listens_on(getpid(), port));
        const Socket client(new_socket(AF_INET));
        const auto address = loopback4(port);
        ASSERT_EQ(connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const Socket accepted(accept(listener->fd(), nullptr, nullptr));
        ASSERT_GE(accepted.fd(), 0);
        listener.reset();
        EXPECT_FALSE(listens_on(getpid(), port)) << "a connection on the port is no listener";
    }

    // IPv6 listeners are in a table of their own.
    const Socket six(new_socket(AF_INET6));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (bind(six.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(getsockname(six.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(listen(six.fd(), 1), 0);
    EXPECT_TRUE(listens_on(getpid(), ntohs(address.sin6_port)));
}

TEST(ServiceFixtures, AServiceWhosePortAnotherAlreadyServesDoesNotStart) {
    const RedisServer first;
    EXPECT_THROW(RedisServer{RedisServerOptions::on_port(first.port())}, std::runtime_error);
    EXPECT_EQ(first.cli({"PING"}), "PONG") << "the first server goes on";

    const MosquittoBroker broker;
    MosquittoOptions same_port;
    same_port.port = broker.port();
    EXPECT_THROW(MosquittoBroker{same_port}, std::runtime_error);
    EXPECT_TRUE(wait_for_listener(broker.port(), std::chrono::seconds(10))) << "the first broker goes on";
}

// While the server is down, between a kill and its start, no other test
// process's pick (a plain bind) can take its port; its own start still can.
TEST(ServiceFixtures, AFixtureKeepsItsPortWhileItsServiceIsDown) {
    RedisServer redis;
    redis.kill();
    const Socket pick(new_socket(AF_INET));
    EXPECT_EQ(bind_to(pick, redis.port()), 0);
    redis.start();
    EXPECT_EQ(redis.cli({"PING"}), "PONG");
}

}  // namespace
}  // namespace quorvex::test
