/*
 * Holds what the load drivers share: child processes, loopback sockets, a one-shot HTTP status
 * probe, percentile figures, /proc status fields, log summaries and a command-line reader.
 * ChildProcess forks and execs in its constructor; stop() ends and reaps the child and runs from
 * the destructor and from move assignment. alive() reaps without blocking and sets pid_ to -1 once
 * the child is gone, which every later call relies on. OptionReader is filled by chained value()
 * and flag() calls, and read() then hands each argument to the first option with its name.
 */
#include "load_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>

namespace quorvex::bench {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const ChildLaunch& launch) : stop_grace_(launch.stop_grace) {
    // Everything the child needs is made before the fork: it only execs.
    std::vector<std::string> texts{launch.program};
    texts.insert(texts.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> environment = launch.environment;
    std::vector<char*> argv, envp;
    // argv and envp point into texts and environment, so neither vector may change after these
    // loops; the child's copy of this memory keeps the pointers valid up to execve.
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    rlimit limit{};
    if (launch.soft_descriptors) {
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // setrlimit refuses a soft limit above the hard one, so the wanted value is clamped to
        // rlim_max.
        limit.rlim_cur = std::min(*launch.soft_descriptors, limit.rlim_max);
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (launch.soft_descriptors) ::setrlimit(RLIMIT_NOFILE, &limit);
        // When the log cannot be opened, the child keeps the standard output and error it
        // inherited.
        const int log = ::open(launch.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stop_grace_(other.stop_grace_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The process this object held is stopped and reaped before the other's is taken.
        stop();
        pid_ = std::exchange(other.pid_, -1);
        stop_grace_ = other.stop_grace_;
    }
    return *this;
}

bool ChildProcess::alive() {
    if (pid_ <= 0) return false;
    // waitpid gives 0 while the child runs; a reaped child or an error both count as gone.
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
}

void ChildProcess::stop() {
    if (!alive()) return;
    // A zero grace skips SIGTERM and goes straight to SIGKILL.
    if (stop_grace_.count() > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + stop_grace_;
        while (alive() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // pid_ is still above zero only when the child outlived the grace, since alive() clears it on
    // reaping.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void raise_descriptor_limit() {
    rlimit limit{};
    // The soft limit is raised to the hard one; a failure leaves the old limit in place.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::vector<std::string> server_environment(std::uint16_t http_port, std::uint16_t redis_port,
                                            std::vector<std::string> more) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> environment{
        std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
        "QXD_HTTP_PORT=" + std::to_string(http_port),
        "QXD_REDIS_URI=redis://127.0.0.1:" + std::to_string(redis_port) + "/?protocol=resp3",
        "QXD_REDIS_DB=load",
        "NO_COLOR=1",
    };
    environment.insert(environment.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return environment;
}

int connect_loopback(std::uint16_t port, const ConnectOptions& options) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Before the connect: the window the peer is offered follows the buffer.
    if (options.receive_buffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    }
    if (options.io_limit.count() > 0) {
        // Only whole seconds are set; the microseconds stay zero.
        timeval limit{static_cast<time_t>(options.io_limit.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    if (options.no_delay) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

bool send_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a send that
        // times out under SO_SNDTIMEO also returns false here, and short sends loop on.
        const ssize_t sent = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

bool still_open(int fd) {
    if (fd < 0) return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // A peer that sent FIN leaves the socket in CLOSE_WAIT, so it counts as closed here.
    return info.tcpi_state == TCP_ESTABLISHED;
}

int count_open(const std::vector<int>& fds) {
    return static_cast<int>(std::count_if(fds.begin(), fds.end(), still_open));
}

int http_status(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body) {
    const int fd = connect_loopback(port);
    if (fd < 0) return 0;
    std::string request(method);
    request.append(" ").append(target);
    request += " HTTP/1.1\r\nHost: load\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n";
    request.append(body);
    std::string answer;
    if (send_all(fd, request)) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        char chunk[4096];
        // Only the status line is awaited; each poll gets the milliseconds left of the 5 s.
        while (answer.find("\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd descriptor{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&descriptor, 1, static_cast<int>(left)) <= 0) break;
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            answer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    // The code starts at offset 9, after "HTTP/1.1 "; atoi stops at the space, so "HTTP/1.1 204 No
    // Content" gives 204.
    return answer.size() > 12 && answer.starts_with("HTTP/1.") ? std::atoi(answer.c_str() + 9) : 0;
}

Spread spread(std::vector<double> values) {
    Spread s;
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    // The index is q times the count, rounded down and clamped: with 10 values p50 is values[5]
    // and p99 is values[9], the maximum.
    auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))]; };
    s.p50 = at(0.5);
    s.p99 = at(0.99);
    s.max = values.back();
    return s;
}

long proc_status_field(pid_t pid, std::string_view name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // strtol skips the padding and stops at " kB": "VmRSS:   123456 kB" gives 123456. A
        // process that is gone has no file to read, hence -1.
        if (line.starts_with(name)) return std::strtol(line.c_str() + name.size(), nullptr, 10);
    }
    return -1;
}

std::vector<std::pair<std::string, int>> log_summary(const std::string& path, std::string_view also) {
    std::ifstream in(path);
    std::string line;
    std::map<std::string, int> counts;
    std::vector<std::string> order;
    const std::regex digits("[0-9]+");
    while (std::getline(in, line)) {
        if (line.size() < 25) continue;
        // After "YYYY-mm-dd HH:MM:SS.mmm ", the level word right-aligned in five places.
        std::string rest = line.substr(24);
        rest.erase(0, rest.find_first_not_of(' '));
        const bool wanted = rest.starts_with("WARN") || rest.starts_with("ERROR") ||
                            (!also.empty() && rest.find(also) != std::string::npos);
        if (!wanted) continue;
        // Runs of digits become "#", so "lag of 12" and "lag of 7" count as one line "lag of #".
        const std::string key = std::regex_replace(rest, digits, "#");
        // The first sighting of a key records its place in the order of first appearance.
        if (counts[key]++ == 0) order.push_back(key);
    }
    std::vector<std::pair<std::string, int>> summary;
    for (const auto& key : order) summary.emplace_back(key, counts[key]);
    return summary;
}

OptionReader& OptionReader::value(std::string name, std::function<void(const std::string&)> take) {
    options_.push_back(Option{std::move(name), std::move(take), {}});
    return *this;
}

OptionReader& OptionReader::value(std::string name, std::string& field) {
    return value(std::move(name), [&field](const std::string& text) { field = text; });
}

OptionReader& OptionReader::value(std::string name, int& field) {
    // stoi throws on text that is not a number, and the exception leaves read() to the caller.
    return value(std::move(name), [&field](const std::string& text) { field = std::stoi(text); });
}

OptionReader& OptionReader::value(std::string name, double& field) {
    return value(std::move(name), [&field](const std::string& text) { field = std::stod(text); });
}

OptionReader& OptionReader::flag(std::string name, std::function<void()> take) {
    options_.push_back(Option{std::move(name), {}, std::move(take)});
    return *this;
}

void OptionReader::read(int argc, char** argv) const {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto option =
            std::find_if(options_.begin(), options_.end(), [&](const Option& o) { return o.name == arg; });
        if (option == options_.end()) throw std::runtime_error("unknown option " + arg);
        // A flag's entry has only take_flag set and a value's only take_value, so this test tells
        // them apart.
        if (option->take_flag) {
            option->take_flag();
            continue;
        }
        // A value option takes the next argument; at the end of argv it throws instead.
        if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
        option->take_value(argv[++i]);
    }
}

}  // namespace quorvex::bench
