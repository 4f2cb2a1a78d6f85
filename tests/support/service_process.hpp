#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A background service for the tests (a broker, a database gateway): started
// with its output in a log file, stopped and reaped when the fixture ends.
namespace quorvex::test {

// A loopback TCP port that nothing is bound to at the moment of asking; with
// `with_bus`, port + 10000 is free too (a cluster node's bus).
std::uint16_t free_loopback_port(bool with_bus = false);

// A free loopback port kept bound, without listening, until released: a
// connection to it is refused just as to a port nothing holds, but no other
// test process picks it meanwhile. A service started on it binds it all the
// same (redis-server, mosquitto and node bind with SO_REUSEADDR, and the hold
// allows that once it is bound alone), so a fixture keeps its service's port
// held for its whole life, restarts included; a test that starts its own
// service on the port only seconds after picking it may also release it.
class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::uint16_t port() const { return port_; }
    // Frees the port for the service about to start on it.
    void release();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Waits until something accepts connections on the loopback port.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds limit);

// Whether the process itself holds a socket listening on the TCP port. A
// service that answers on its port may be another test process's, started on
// the same pick a moment earlier, while this one failed to bind and is
// leaving: only its own listener says it is up.
bool listens_on(pid_t pid, std::uint16_t port);

// A fresh directory under the system's temporary directory, and its removal.
std::string make_temp_dir(std::string_view prefix);
void remove_tree(const std::string& path);

class ServiceProcess {
public:
    ServiceProcess() = default;
    // Starts `program` (found on PATH) with `args`; standard output and error
    // go to `log_path`. The child is killed should the test process die, and
    // also when the thread that started it ends: start services from the test's own thread.
    ServiceProcess(const std::string& program, const std::vector<std::string>& args, const std::string& log_path);
    ~ServiceProcess();
    ServiceProcess(ServiceProcess&& other) noexcept;
    ServiceProcess& operator=(ServiceProcess&& other) noexcept;

    bool running() const { return pid_ > 0; }
    // Whether the child is still there, reaping it when it has ended.
    bool alive();
    // Whether the child itself listens on the port: see listens_on.
    bool listens_on(std::uint16_t port) const { return pid_ > 0 && test::listens_on(pid_, port); }
    // SIGTERM, then SIGKILL after the grace period; reaps the child.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
};

}  // namespace quorvex::test
