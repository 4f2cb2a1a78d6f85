#include "redis/client/pool.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <vector>
#include <deque>
#include <memory>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "redis/client/waitable.hpp"
#include "util/lane.hpp"
#include "util/text.hpp"

namespace quorvex::redis {

namespace asio = boost::asio;

// A shared connection being made: everyone who asked for it meanwhile waits for the one create.
struct SharedCreation {
    std::vector<std::shared_ptr<Waitable>> waiters;
    std::optional<util::Result<RedisConnection>> outcome;
};

struct SharedSlot {
    RedisConnection connection;  // set once, under the pool's mutex, then never changed
    std::shared_ptr<SharedCreation> creating;
    // Set after `connection`: a reader that sees it takes the connection with no lock.
    std::atomic<bool> made{false};
};

struct PoolState {
    RedisManager manager;
    std::size_t max_size = 0;
    std::unique_ptr<SharedSlot[]> shared;  // fixed size; guarded by `mutex` until made
    std::size_t shared_count = 0;
    std::atomic<std::size_t> next_shared{0};
    // One connection of its own for each lane, made on the lane by its first
    // caller there; lanes beyond the table's size share, in turn.
    std::array<SharedSlot, kLaneConnections> lanes;

    mutable std::mutex mutex;  // held only to take, put back and count
    std::deque<RedisConnection> idle;
    std::size_t count = 0;
    std::size_t free_places = 0;
    std::deque<std::shared_ptr<Waitable>> waiters;  // in the order they began to wait

    // Gives a freed place to the longest waiting get, or back to the pool.
    void free_place() {
        std::lock_guard lock(mutex);
        while (!waiters.empty()) {
            auto waiter = std::move(waiters.front());
            waiters.pop_front();
            if (waiter->fire()) return;  // a waiter that gave up takes nothing
        }
        ++free_places;
    }
};

namespace {

// Frees the place of a get that does not end with a handle.
class PlaceGuard {
public:
    explicit PlaceGuard(std::shared_ptr<PoolState> pool) : pool_(std::move(pool)) {}
    PlaceGuard(const PlaceGuard&) = delete;
    PlaceGuard& operator=(const PlaceGuard&) = delete;
    ~PlaceGuard() {
        if (pool_) pool_->free_place();
    }
    void keep() { pool_.reset(); }

private:
    std::shared_ptr<PoolState> pool_;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string_view trim(std::string_view text) { return util::trim(text, " \t\n"); }

// The same pairs from the per-processor topology files of sysfs.
std::size_t count_sysfs_cores() {
    std::set<std::pair<std::string, std::string>> cores;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos) {
            continue;
        }
        const auto package = read_file(entry.path() / "topology" / "physical_package_id");
        const auto core = read_file(entry.path() / "topology" / "core_id");
        if (!package.empty() && !core.empty()) cores.emplace(trim(package), trim(core));
    }
    return cores.size();
}

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    return 1;
}

}  // namespace

asio::awaitable<util::Result<RedisConnection>> RedisManager::create() const {
    ConnectOptions options;
    options.command_timeout = command_timeout;
    return redis_connect(uri, options);
}

asio::awaitable<util::Result<RedisConnection>> RedisManager::create_shared() const {
    ConnectOptions options;
    options.command_timeout = command_timeout;
    options.wait_connected = false;
    return redis_connect(uri, options);
}

PooledConnection::PooledConnection(std::shared_ptr<PoolState> pool, RedisConnection connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
    if (!pool_) return;
    auto pool = std::move(pool_);
    {
        std::lock_guard lock(pool->mutex);
        pool->idle.push_back(std::move(connection_));
    }
    pool->free_place();
}

RedisPool::RedisPool(RedisManager manager, std::size_t max_size, std::size_t shared)
    : state_(std::make_shared<PoolState>()) {
    state_->manager = std::move(manager);
    state_->max_size = max_size;
    state_->free_places = max_size;
    if (shared == 0) shared = std::clamp<std::size_t>(max_size / 4, 1, 4);
    state_->shared = std::make_unique<SharedSlot[]>(shared);
    state_->shared_count = shared;
}

asio::awaitable<util::Result<RedisConnection>> RedisPool::shared() const {
    const auto state = state_;
    // A caller on a lane takes the lane's own connection, whose link runs on
    // the lane too: its replies wake the caller without crossing threads.
    SharedSlot* const slot_of_call = [&state] {
        if (const auto lane = util::this_lane()) return &state->lanes[*lane % kLaneConnections];
        return &state->shared[state->next_shared.fetch_add(1, std::memory_order_relaxed) % state->shared_count];
    }();
    // Every command of the process comes this way: once made, a connection is
    // handed out with no lock shared by all callers.
    if (slot_of_call->made.load(std::memory_order_acquire)) co_return slot_of_call->connection;
    auto waiter = std::make_shared<Waitable>();
    std::shared_ptr<SharedCreation> creation;
    bool start = false;
    {
        std::lock_guard lock(state->mutex);
        SharedSlot& slot = *slot_of_call;
        if (slot.connection) {
            RedisConnection connection = slot.connection;
            co_return connection;
        }
        if (!slot.creating) {
            slot.creating = std::make_shared<SharedCreation>();
            start = true;
        }
        creation = slot.creating;
        creation->waiters.push_back(waiter);
    }
    if (start) {
        // Detached from the caller: one that gives up does not take the create
        // away from the others waiting for it.
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [state, slot_of_call, creation]() -> asio::awaitable<void> {
                auto made = co_await state->manager.create_shared();
                std::vector<std::shared_ptr<Waitable>> waiters;
                {
                    std::lock_guard lock(state->mutex);
                    SharedSlot& slot = *slot_of_call;
                    if (made) {
                        slot.connection = *made;
                        slot.made.store(true, std::memory_order_release);
                    }
                    slot.creating.reset();
                    creation->outcome = std::move(made);
                    waiters.swap(creation->waiters);
                }
                for (auto& waiting : waiters) waiting->fire();
            },
            asio::detached);
    }
    const bool fired = co_await waiter->wait();
    if (!fired) throw boost::system::system_error(asio::error::operation_aborted);
    util::Result<RedisConnection> outcome = util::Error{};
    {
        std::lock_guard lock(state->mutex);
        outcome = *creation->outcome;
    }
    if (!outcome) co_return util::Error{std::string(kCreateFailed) + outcome.error().message};
    co_return std::move(*outcome);
}

std::size_t RedisPool::shared_count() const { return state_->shared_count; }

asio::awaitable<util::Result<PooledConnection>> RedisPool::get() const {
    const auto state = state_;
    std::shared_ptr<Waitable> waiter;
    {
        std::lock_guard lock(state->mutex);
        // Newcomers queue behind those already waiting, even when a place is free.
        if (state->waiters.empty() && state->free_places > 0) {
            --state->free_places;
        } else {
            waiter = std::make_shared<Waitable>();
            state->waiters.push_back(waiter);
        }
    }
    if (waiter) {
        const bool given = co_await waiter->wait();
        if (!given) throw boost::system::system_error(asio::error::operation_aborted);
    }

    PlaceGuard place(state);
    {
        std::unique_lock lock(state->mutex);
        if (!state->idle.empty()) {
            RedisConnection connection = std::move(state->idle.front());
            state->idle.pop_front();
            lock.unlock();
            place.keep();
            co_return PooledConnection(state, std::move(connection));
        }
    }
    auto created = co_await state->manager.create();
    if (!created) co_return util::Error{std::string(kCreateFailed) + created.error().message};
    {
        std::lock_guard lock(state->mutex);
        ++state->count;
    }
    place.keep();
    co_return PooledConnection(state, std::move(*created));
}

std::size_t RedisPool::max_size() const { return state_->max_size; }

std::size_t RedisPool::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->count;
}

std::size_t RedisPool::idle() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle.size();
}

std::size_t RedisPool::waiting() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->waiters.begin(), state_->waiters.end(),
                                                  [](const auto& waiter) { return !waiter->abandoned(); }));
}

bool init_redis_pool(std::string uri) {
    auto pool = std::make_unique<RedisPool>(RedisManager{std::move(uri)}, redis_pool_size());
    RedisPool* expected = nullptr;
    if (!REDIS_POOL.compare_exchange_strong(expected, pool.get(), std::memory_order_acq_rel)) return false;
    pool.release();  // lives until the process ends
    return true;
}

asio::awaitable<util::Result<PooledConnection>> get_redis_conn() {
    RedisPool* pool = REDIS_POOL.load(std::memory_order_acquire);
    if (!pool) throw std::logic_error("the Redis pool was used before the Redis start-up made it");
    co_return co_await pool->get();
}

std::size_t count_physical_cores(std::string_view cpuinfo) {
    std::set<std::pair<std::string, std::string>> cores;
    std::string package;
    std::string core;
    const auto end_block = [&] {
        if (!core.empty()) cores.emplace(package, core);
        package.clear();
        core.clear();
    };
    while (!cpuinfo.empty()) {
        const auto newline = cpuinfo.find('\n');
        const std::string_view line = cpuinfo.substr(0, newline);
        cpuinfo = newline == std::string_view::npos ? std::string_view() : cpuinfo.substr(newline + 1);
        if (trim(line).empty()) {
            end_block();
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (key == "physical id") package = value;
        if (key == "core id") core = value;
    }
    end_block();
    return cores.size();
}

std::size_t physical_core_count() {
    if (const auto cores = count_physical_cores(read_file("/proc/cpuinfo")); cores > 0) return cores;
    if (const auto cores = count_sysfs_cores(); cores > 0) return cores;
    return available_processors();
}

std::size_t redis_pool_size() { return 4 * physical_core_count(); }

}  // namespace quorvex::redis
