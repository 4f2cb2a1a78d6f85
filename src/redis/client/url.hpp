#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

// The Redis URLs of the configuration: `redis://[user[:password]@]host[:port][/db][?protocol=resp3]`,
// or `redis+unix:///path/to/socket[?db=N&user=U&pass=P&protocol=…]` for a local socket.
namespace quorvex::redis {

enum class Protocol : std::uint8_t { resp2, resp3 };

inline constexpr std::string_view kUrlDidNotParse = "Redis URL did not parse";
inline constexpr std::string_view kInvalidProtocol = "Invalid protocol version";
inline constexpr std::string_view kNoTls = "can't connect with TLS, the feature is not enabled";
inline constexpr std::string_view kInvalidDatabase = "Invalid database number";

// Where a server listens: a host and port, or a local socket path.
struct Endpoint {
    std::string host;
    std::uint16_t port = 6379;
    std::string socket_path;  // set for local sockets, then host is empty

    bool is_unix() const { return !socket_path.empty(); }
    // "host:port" or the socket path; the name of a cluster node in its slot map.
    std::string name() const;
    bool operator==(const Endpoint&) const = default;
};

// "host:port" as the cluster writes node addresses (an IPv6 host is not bracketed).
std::optional<Endpoint> parse_node_name(std::string_view name);

struct RedisUrl {
    Endpoint endpoint;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::int64_t db = 0;
    Protocol protocol = Protocol::resp2;  // without `protocol=` the older protocol
    bool operator==(const RedisUrl&) const = default;
};

util::Result<RedisUrl> parse_redis_url(std::string_view text);

// The configured text split at every comma: nothing trimmed, empty pieces kept.
// One piece names a single server, several the initial nodes of a cluster.
std::vector<std::string_view> split_redis_uri(std::string_view text);

}  // namespace quorvex::redis
