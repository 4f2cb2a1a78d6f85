#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/service_process.hpp"

// Real redis-server processes for the tests: each on a free loopback port with
// its own temporary directory, no persistence, killed when the fixture goes.
namespace quorvex::test {

// The full path of a program found on PATH; throws when there is none.
std::string find_program(std::string_view name);

struct RedisServerOptions {
    std::uint16_t port = 0;  // 0: a free one
    bool cluster = false;
    bool unix_socket = false;             // also listen on <dir>/redis.sock
    std::vector<std::string> extra_args;  // such as {"--requirepass", "secret"}

    static RedisServerOptions on_port(std::uint16_t port) {
        RedisServerOptions options;
        options.port = port;
        return options;
    }
    static RedisServerOptions cluster_node() {
        RedisServerOptions options;
        options.cluster = true;
        return options;
    }
    static RedisServerOptions with_unix_socket() {
        RedisServerOptions options;
        options.unix_socket = true;
        return options;
    }
    static RedisServerOptions with_args(std::vector<std::string> args) {
        RedisServerOptions options;
        options.extra_args = std::move(args);
        return options;
    }
};

class RedisServer {
public:
    // Starts the server and waits until it answers PING; throws std::runtime_error if it does not.
    explicit RedisServer(RedisServerOptions options = {});
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const;  // "127.0.0.1:<port>"
    // "redis://127.0.0.1:<port>" followed by `rest` (a path and query such as "/?protocol=resp3").
    std::string url(std::string_view rest = "") const;
    const std::string& dir() const { return dir_; }
    std::string socket_path() const { return dir_ + "/redis.sock"; }

    // Kills the server at once (SIGKILL) and reaps it.
    void kill();
    // Starts it again on the same port with the same directory, and waits for PING.
    void start();
    bool running() const { return pid_ > 0; }

    // Runs redis-cli against the server (with the password, if one was set) and
    // gives its standard output without the final newline; throws when it fails.
    std::string cli(const std::vector<std::string>& args) const;

private:
    // Starts the server and waits until it listens and answers PING; false
    // when it exited first, throws when it does neither in time.
    bool launch();

    RedisServerOptions options_;
    std::optional<HeldPort> hold_;
    std::uint16_t port_ = 0;
    std::string dir_;
    pid_t pid_ = -1;
};

// Three (or more) masters joined with `redis-cli --cluster create`.
class RedisCluster {
public:
    explicit RedisCluster(std::size_t masters = 3);

    RedisServer& node(std::size_t i) { return *nodes_.at(i); }
    std::size_t size() const { return nodes_.size(); }
    // The comma-separated URLs of all nodes, each followed by `rest`.
    std::string uri(std::string_view rest = "") const;
    // Waits until every running node sees the cluster as ok with all slots served.
    void wait_until_ok() const;
    // The index of the node that serves `slot`, as the first running node sees it.
    std::size_t owner_of(std::uint16_t slot) const;
    // The node id of node i.
    std::string node_id(std::size_t i) const;

private:
    std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace quorvex::test
