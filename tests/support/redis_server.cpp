/*
 * Starts real redis-server processes for the tests and joins several of them into a cluster. A
 * RedisServer picks or holds a loopback port and makes a temporary directory. It then forks and
 * execs redis-server with persistence off and waits until its own process both listens on the port
 * and answers PING. kill and start stop and restart it on the same port and directory, and cli
 * runs redis-cli against it with the password taken from the extra arguments. RedisCluster starts
 * cluster nodes, joins them with redis-cli --cluster create from the first node, then polls
 * CLUSTER INFO until every running node reports all slots served.
 */
#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

namespace quorvex::test {

namespace {

using namespace std::chrono_literals;

// Sends PING on a fresh connection and waits briefly for "+PONG".
bool answers_ping(std::uint16_t port) {
    // The 300 ms send and receive timeouts bound each probe; a recv that times out returns -1, and
    // the probe counts as no answer.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    timeval timeout{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Without AUTH a protected server answers NOAUTH, which still says it is up.
        static constexpr char ping[] = "PING\r\n";
        // sizeof ping - 1 leaves out the terminating null; a short send counts as no answer.
        if (send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ping - 1)) {
            char reply[64] = {};
            const ssize_t n = recv(fd, reply, sizeof reply - 1, 0);
            // The buffer is zero-filled and one byte is kept back, so reply is always
            // null-terminated for strncmp; only the reply's first bytes are compared.
            ok = n > 0 && (std::strncmp(reply, "+PONG", 5) == 0 || std::strncmp(reply, "-NOAUTH", 7) == 0);
        }
    }
    close(fd);
    return ok;
}

std::string make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvex-redis-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place in the string's buffer, so pattern becomes the path of
    // the directory it created.
    if (!mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return pattern;
}

// Gives an empty string when the file cannot be opened, such as a log the server never wrote.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string strip_newline(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::string find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    // Falls back to a fixed list when PATH is unset.
    std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory, so "/usr/bin::/bin" tries /usr/bin, .
        // and /bin in that order; the first executable match wins.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(name);
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(std::string(name) + " is not installed");
}

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)) {
    // Held for the server's life, restarts included: no other test process
    // picks the port meanwhile. A cluster node's two ports are only picked.
    if (options_.port == 0 && !options_.cluster) hold_.emplace();
    dir_ = make_temp_dir();
    for (int attempt = 1;; ++attempt) {
        // An explicit port is used as given. Otherwise the held port is used, or for a cluster
        // node a picked port whose port + 10000 (the cluster bus) was free too.
        port_ = options_.port != 0 ? options_.port : hold_ ? hold_->port() : free_loopback_port(true);
        if (launch()) return;
        // Another test process may bind a picked port between the pick and the
        // server's bind, which the server then leaves on: it is picked again.
        const std::string log = read_text(dir_ + "/redis.log");
        // A retry happens only for a port picked without a hold, and only up to five attempts in
        // all. An explicit or held port, or any other reason for the exit, removes the directory
        // and throws with the log.
        if (port_ != options_.port && !hold_ && attempt < 5 &&
            log.find("Address already in use") != std::string::npos) {
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw std::runtime_error("redis-server on port " + std::to_string(port_) + " exited:\n" + log);
    }
}

// The server is killed and reaped first; then its directory, with the log and any nodes.conf, is
// removed.
RedisServer::~RedisServer() {
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string RedisServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string RedisServer::url(std::string_view rest) const { return "redis://" + address() + std::string(rest); }

void RedisServer::start() {
    // Unlike the constructor, it never moves to another port when the bind fails: it throws with
    // the log.
    if (pid_ > 0) return;
    if (!launch()) {
        throw std::runtime_error("redis-server on port " + std::to_string(port_) + " exited:\n" +
                                 read_text(dir_ + "/redis.log"));
    }
}

bool RedisServer::launch() {
    // execv does not search PATH, so argv[0] must be the full path. --save "" and --appendonly no
    // turn persistence off, and --daemonize no keeps the watched pid the server itself.
    const std::string program = find_program("redis-server");
    std::vector<std::string> args{program,        "--port",    std::to_string(port_),
                                  "--bind",       "127.0.0.1", "--dir",
                                  dir_,           "--save",    "",
                                  "--appendonly", "no",        "--daemonize",
                                  "no",           "--logfile", dir_ + "/redis.log"};
    if (options_.unix_socket) args.insert(args.end(), {"--unixsocket", socket_path(), "--unixsocketperm", "700"});
    if (options_.cluster) {
        args.insert(args.end(), {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                                 "--cluster-node-timeout", "1000"});
    }
    // Extra arguments come after the defaults above.
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    std::vector<char*> argv;
    // argv points into the strings of args, which must live until execv.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Dies with the test runner, so that a crashed test leaves no server behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the runner died before prctl took effect, the child has already been reparented and
        // would never get the signal, so it exits at once.
        if (getppid() != parent) _exit(127);
        // The standard streams go to /dev/null; the server writes to its --logfile instead.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the atexit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Another test process's server may answer on the port too: only this
    // one's own listener says it is up.
    while (!(listens_on(pid_, port_) && answers_ping(port_))) {
        int status = 0;
        // An exited child is reaped here and reported as false, so the constructor can read the
        // log and perhaps retry on a new port.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // On timeout the child is killed and reaped before the throw, so no server outlives
            // the failure.
            kill();
            throw std::runtime_error("redis-server on port " + std::to_string(port_) + " did not answer PING");
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void RedisServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Retries waitpid only when a signal interrupts it, so the child is reaped before pid_ is
    // cleared and start may relaunch.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"-h", "127.0.0.1", "-p", std::to_string(port_)};
    // Scans name/value pairs, so i + 1 stays in range. {"--requirepass", "secret"} adds -a secret
    // and --no-auth-warning, which keeps redis-cli's warning about a password on the command line
    // out of the output.
    for (std::size_t i = 0; i + 1 < options_.extra_args.size(); ++i) {
        if (options_.extra_args[i] == "--requirepass")
            all.insert(all.end(), {"-a", options_.extra_args[i + 1], "--no-auth-warning"});
    }
    all.insert(all.end(), args.begin(), args.end());
    // `--cluster create` waits for the nodes to agree, which on a busy machine takes well over 30 s.
    const auto result = run_process(find_program("redis-cli"), all, {}, 120s);
    if (result.exit_status != 0) {
        throw std::runtime_error("redis-cli failed: " + result.err + result.out);
    }
    return strip_newline(result.out);
}

RedisCluster::RedisCluster(std::size_t masters) {
    std::vector<std::string> create{"--cluster", "create"};
    for (std::size_t i = 0; i < masters; ++i) {
        // Each node picks its own port with a free bus port above it; all nodes run before the
        // create command lists their addresses.
        nodes_.push_back(std::make_unique<RedisServer>(RedisServerOptions::cluster_node()));
        create.push_back(nodes_.back()->address());
    }
    // With no replicas, every node is a master holding a share of the 16384 slots; --cluster-yes
    // accepts the proposed layout without a prompt.
    create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
    nodes_.front()->cli(create);
    wait_until_ok();
}

std::string RedisCluster::uri(std::string_view rest) const {
    std::string text;
    for (const auto& node : nodes_) {
        if (!text.empty()) text += ',';
        text += node->url(rest);
    }
    return text;
}

void RedisCluster::wait_until_ok() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The expected node count is the whole vector, stopped nodes included.
    const std::string known = "cluster_known_nodes:" + std::to_string(nodes_.size());
    for (;;) {
        bool ok = true;
        for (const auto& node : nodes_) {
            // Stopped nodes are skipped, since redis-cli against them would fail and throw.
            if (!node->running()) continue;
            const std::string info = node->cli({"CLUSTER", "INFO"});
            // One node that is not ready ends this round; after 100 ms every node is asked again.
            if (info.find("cluster_state:ok") == std::string::npos ||
                info.find("cluster_slots_ok:16384") == std::string::npos || info.find(known) == std::string::npos) {
                ok = false;
                break;
            }
        }
        if (ok) return;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the Redis cluster did not come up");
        std::this_thread::sleep_for(100ms);
    }
}

std::string RedisCluster::node_id(std::size_t i) const { return nodes_.at(i)->cli({"CLUSTER", "MYID"}); }

std::size_t RedisCluster::owner_of(std::uint16_t slot) const {
    for (const auto& asked : nodes_) {
        if (!asked->running()) continue;
        // "<id> <ip:port@bus> <flags> <master> <ping> <pong> <epoch> <link> <slot ranges>..." per node.
        std::stringstream lines(asked->cli({"CLUSTER", "NODES"}));
        for (std::string line; std::getline(lines, line);) {
            std::stringstream words(line);
            std::vector<std::string> fields;
            for (std::string word; words >> word;) fields.push_back(word);
            if (fields.size() < 9) continue;
            const std::string port =
                fields[1].substr(fields[1].find(':') + 1, fields[1].find('@') - fields[1].find(':') - 1);
            for (std::size_t f = 8; f < fields.size(); ++f) {
                const std::string& range = fields[f];
                if (range.empty() || range.front() == '[') continue;  // a slot being moved
                const auto dash = range.find('-');
                const unsigned long first = std::stoul(range.substr(0, dash));
                // The range "5461-10922" gives first 5461 and last 10922; a single slot such as
                // "0" gives first = last = 0.
                const unsigned long last = dash == std::string::npos ? first : std::stoul(range.substr(dash + 1));
                if (slot < first || slot > last) continue;
                for (std::size_t n = 0; n < nodes_.size(); ++n) {
                    if (std::to_string(nodes_[n]->port()) == port) return n;
                }
            }
        }
        // Only the first running node is asked; when its view has no owner for the slot, the
        // search ends and it throws.
        break;
    }
    throw std::runtime_error("no node serves slot " + std::to_string(slot));
}

}  // namespace quorvex::test
