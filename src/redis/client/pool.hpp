#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "redis/client/connection.hpp"
#include "util/result.hpp"

// The process-wide pool of Redis connections. Ordinary commands travel on a
// few shared connections, each carrying the commands of many tasks at once
// (their writers batch whatever is queued, so concurrent commands share round
// trips); a command that needs a connection to itself (a blocking one) takes one
// of at most four connections per physical core, made on demand and lent to
// one holder at a time. The pool knows nothing of keys or namespaces.
namespace quorvex::redis {

inline constexpr std::string_view kCreateFailed = "Error occurred while creating a new object: ";

// Makes the pool's connections from a copy of the configured URI. Recycling
// an idle connection needs no step: a connection mends its own link.
struct RedisManager {
    std::string uri;
    // Every command's deadline on the pool's connections.
    Millis command_timeout = kCommandTimeout;
    // A connection to lend: ready to answer (a single server: once its first link is up).
    boost::asio::awaitable<util::Result<RedisConnection>> create() const;
    // A connection to share: a single server's is handed out at once, its
    // commands waiting for the link within their deadline.
    boost::asio::awaitable<util::Result<RedisConnection>> create_shared() const;
};

struct PoolState;

// Sole use of one pooled connection until it is dropped; then the connection
// goes back to the pool, also on error paths and when the holder's task is abandoned.
class PooledConnection {
public:
    PooledConnection(PooledConnection&& other) noexcept = default;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    ~PooledConnection();

    const RedisConnection& operator*() const { return connection_; }
    const RedisConnection* operator->() const { return &connection_; }

private:
    friend class RedisPool;
    PooledConnection(std::shared_ptr<PoolState> pool, RedisConnection connection);
    void release();

    std::shared_ptr<PoolState> pool_;
    RedisConnection connection_;
};

// Shared connections kept for callers on lanes (util/lane.hpp), one per lane.
inline constexpr std::size_t kLaneConnections = 64;

class RedisPool {
public:
    // `shared` connections carry the ordinary commands; 0 takes a quarter of
    // max_size, between 1 and 4.
    RedisPool(RedisManager manager, std::size_t max_size, std::size_t shared = 0);

    // One of the shared connections, taken in turn, or the caller's lane's own
    // when it runs on a lane; made at its first use (a failed create gives
    // kCreateFailed and the connection error, and is tried again by the next
    // caller).
    boost::asio::awaitable<util::Result<RedisConnection>> shared() const;
    std::size_t shared_count() const;

    // Waits, first come first served and without limit, for a free place; then
    // hands out the idle connection released longest ago, or makes a new one.
    // A failed create gives kCreateFailed and the connection error. A caller
    // that stops waiting leaves no place held.
    boost::asio::awaitable<util::Result<PooledConnection>> get() const;

    std::size_t max_size() const;
    std::size_t size() const;  // connections made, idle or handed out
    std::size_t idle() const;
    std::size_t waiting() const;  // gets waiting for a place

private:
    std::shared_ptr<PoolState> state_;
};

// The process's pool; empty until the Redis start-up fills it, never replaced.
inline std::atomic<RedisPool*> REDIS_POOL{nullptr};

// Fills REDIS_POOL from the URI, sized four times the physical cores. False,
// keeping the pool there, when it was filled already.
bool init_redis_pool(std::string uri);

// One connection of REDIS_POOL for one command. Using it before the pool
// exists is a programming error (std::logic_error).
boost::asio::awaitable<util::Result<PooledConnection>> get_redis_conn();

// Physical cores summed over the processor packages, from the text of
// /proc/cpuinfo: the distinct ("physical id", "core id") pairs; 0 when it names none.
std::size_t count_physical_cores(std::string_view cpuinfo);

// The host's physical cores, or else the processors this process may use (at least 1).
std::size_t physical_core_count();

// Four connections per physical core.
std::size_t redis_pool_size();

}  // namespace quorvex::redis
