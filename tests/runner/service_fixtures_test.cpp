// The fixtures that start real services: a service is up only once its own
// process listens on its port. Test processes run side by side, and another
// one's service answering on the same port would otherwise pass for this
// one's, to vanish under the test when the other test ends it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/mosquitto_broker.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"

namespace quorvex::test {
namespace {

// A socket of this process listening on a loopback port the kernel picks.
class OwnListener {
public:
    OwnListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback listener");
        }
        port_ = ntohs(address.sin_port);
    }
    ~OwnListener() { close(fd_); }
    OwnListener(const OwnListener&) = delete;
    OwnListener& operator=(const OwnListener&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(ServiceFixtures, AProcessListensOnlyOnTheSocketsItHoldsListening) {
    const OwnListener own;
    const HeldPort bound_only;
    const RedisServer other;
    EXPECT_TRUE(listens_on(getpid(), own.port()));
    EXPECT_FALSE(listens_on(getpid(), bound_only.port())) << "bound, not listening";
    EXPECT_FALSE(listens_on(getpid(), other.port())) << "another process's listener";
}

TEST(ServiceFixtures, AServiceWhosePortAnotherAlreadyServesDoesNotStart) {
    const RedisServer first;
    EXPECT_THROW(RedisServer{RedisServerOptions::on_port(first.port())}, std::runtime_error);
    EXPECT_EQ(first.cli({"PING"}), "PONG") << "the first server goes on";

    const MosquittoBroker broker;
    MosquittoOptions same_port;
    same_port.port = broker.port();
    EXPECT_THROW(MosquittoBroker{same_port}, std::runtime_error);
}

}  // namespace
}  // namespace quorvex::test
