#include "support/service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvex::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

bool accepts(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto address = loopback(port);
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // With nobody listening, a connect whose own ephemeral port happens to be the
    // target port meets itself and succeeds: that is no service.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (ok && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && ntohs(local.sin_port) == port) {
        ok = false;
    }
    close(fd);
    return ok;
}

// A TCP socket bound to the loopback port, not listening; -1 when the port is taken.
int bind_loopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto address = loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

bool can_bind(std::uint16_t port) {
    const int fd = bind_loopback(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The lowest port the kernel hands out for outgoing connections and for
// listeners bound to port 0. Tests pick their service ports below it: there,
// no other test's client socket or port-0 server can take a port between the
// pick and the service's bind.
int ephemeral_floor() {
    static const int floor = [] {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        int low = 0;
        return range >> low && low > 20000 ? low : 32768;
    }();
    return floor;
}

// At random, so that tests running side by side rarely try the same port;
// with `reserve` ports free above the pick too (a cluster node's bus port).
std::uint16_t random_port(int reserve = 0) {
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<int> pick(10000, ephemeral_floor() - 1 - reserve);
    return static_cast<std::uint16_t>(pick(engine));
}

}  // namespace

std::uint16_t free_loopback_port(bool with_bus) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = random_port(with_bus ? 10000 : 0);
        if (can_bind(port) && (!with_bus || can_bind(static_cast<std::uint16_t>(port + 10000)))) return port;
    }
    throw std::runtime_error("no free loopback port");
}

HeldPort::HeldPort() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = random_port();
        if (const int fd = bind_loopback(port); fd >= 0) {
            // Bound alone first, so that no other holder shares the port; the
            // reuse allowed afterwards lets only a later bind that asks for it
            // in too, the service's, while a test process's pick still fails.
            const int reuse = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
            fd_ = fd;
            port_ = port;
            return;
        }
    }
    throw std::runtime_error("no free loopback port");
}

HeldPort::~HeldPort() { release(); }

void HeldPort::release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

namespace {

// The inodes of the sockets listening on the TCP port, IPv4 and IPv6, from the
// kernel's tables: "sl local_address rem_address st ... inode", the local
// address ending in ":<port in hex>" and 0A for listening.
std::vector<std::string> listener_inodes(std::uint16_t port) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", static_cast<unsigned>(port));
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode)) {
                continue;
            }
            if (state == "0A" && local.ends_with(suffix)) inodes.push_back(inode);
        }
    }
    return inodes;
}

}  // namespace

bool listens_on(pid_t pid, std::uint16_t port) {
    const auto inodes = listener_inodes(port);
    if (inodes.empty()) return false;
    // The process may end, and its descriptors go, while they are read.
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry->path(), unreadable).string();
        if (unreadable || !target.starts_with("socket:[")) continue;
        for (const auto& inode : inodes) {
            if (target == "socket:[" + inode + "]") return true;
        }
    }
    return false;
}

std::string make_temp_dir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return pattern;
}

void remove_tree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

ServiceProcess::ServiceProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::string& log_path) {
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) throw std::runtime_error("open " + log_path + ": " + std::strerror(errno));
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(log);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // A test that crashes must not leave its services behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(log);
    pid_ = pid;
}

ServiceProcess::~ServiceProcess() { stop(); }

bool ServiceProcess::alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == 0 || (ended < 0 && errno == EINTR)) return true;
    pid_ = -1;
    return false;
}

ServiceProcess::ServiceProcess(ServiceProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ServiceProcess& ServiceProcess::operator=(ServiceProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

void ServiceProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
}

}  // namespace quorvex::test
