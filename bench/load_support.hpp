#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the load drivers share: the processes they start, their loopback
// sockets, their command lines and the figures they read from /proc.
namespace quorvex::bench {

// ---- processes ----------------------------------------------------------------

struct ChildLaunch {
    // Every member has an initializer, so that a launch names only what it sets.
    std::string program{};  // a path, run as it stands: no search of PATH
    std::vector<std::string> args{};
    std::vector<std::string> environment{};  // "NAME=value" entries; nothing is inherited
    std::string log_path{};                  // standard output and error, the file truncated first
    // The child's soft limit of open descriptors (at most the hard one), as a
    // service manager would set it; unset: the driver's own.
    std::optional<rlim_t> soft_descriptors{};
    // How the child is stopped: SIGTERM and this long to end before SIGKILL;
    // zero kills it at once.
    std::chrono::milliseconds stop_grace{0};
};

// A process of a run (the server, a broker): killed should the driver die,
// stopped and reaped when it is dropped.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(const ChildLaunch& launch);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    // -1 once the child has been reaped.
    pid_t pid() const { return pid_; }
    // Reaps the child should it have ended.
    bool alive();
    void stop();

private:
    pid_t pid_ = -1;
    std::chrono::milliseconds stop_grace_{0};
};

// The driver holds thousands of connections itself.
void raise_descriptor_limit();

// The server's environment for a run against the Redis on a loopback port:
// the driver's own search path, the HTTP port, RESP3, the namespace "load"
// and a log without colours; `more` settings after these.
std::vector<std::string> server_environment(std::uint16_t http_port, std::uint16_t redis_port,
                                            std::vector<std::string> more = {});

// ---- loopback sockets -----------------------------------------------------------

struct ConnectOptions {
    int receive_buffer = 0;          // SO_RCVBUF, set before connecting, when above zero
    std::chrono::seconds io_limit{0};  // SO_RCVTIMEO and SO_SNDTIMEO when above zero
    bool no_delay = false;
};

// A TCP connection to 127.0.0.1:port, closed on exec; -1 when it cannot be made.
int connect_loopback(std::uint16_t port, const ConnectOptions& options = {});

// False when the connection fails before every byte went out.
bool send_all(int fd, const void* data, std::size_t size);
inline bool send_all(int fd, std::string_view bytes) { return send_all(fd, bytes.data(), bytes.size()); }

// Established still: the peer has neither closed nor reset it.
bool still_open(int fd);
int count_open(const std::vector<int>& fds);

// One request with a JSON body on a connection of its own: the answer's
// status, 0 when none came within 5 s.
int http_status(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body);

// ---- figures ------------------------------------------------------------------------

inline double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Spread {
    std::size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;
};

// The count, median, 99th percentile and maximum; all zero without values.
Spread spread(std::vector<double> values);

// A number from a "Name:   value" line of /proc/<pid>/status (kB for memory); -1 when there is none.
long proc_status_field(pid_t pid, std::string_view name);

// The server's log lines of level WARN and above, and with `also` those that
// hold it (a module's target), grouped by their text with numbers blanked:
// how often each came, in the order they first came.
std::vector<std::pair<std::string, int>> log_summary(const std::string& path, std::string_view also = {});

// ---- command lines --------------------------------------------------------------------

// A driver's options: "--name value" pairs and bare flags, each read into what
// it names. `read` throws std::runtime_error on an unknown option or a missing value.
class OptionReader {
public:
    OptionReader& value(std::string name, std::function<void(const std::string&)> take);
    OptionReader& value(std::string name, std::string& field);
    OptionReader& value(std::string name, int& field);
    OptionReader& value(std::string name, double& field);
    OptionReader& flag(std::string name, std::function<void()> take);
    void read(int argc, char** argv) const;

private:
    struct Option {
        std::string name;
        std::function<void(const std::string&)> take_value;
        std::function<void()> take_flag;
    };
    std::vector<Option> options_;
};

}  // namespace quorvex::bench
