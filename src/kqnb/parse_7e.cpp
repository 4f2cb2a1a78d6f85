/*
 * Carries out what a gateway message asks for once plan_nb_message or decode_nb_device_frame has
 * read it. Each event, gateway answer, set of custom values and send-message request starts as a
 * coroutine on the context's executor that nobody awaits, and each keeps a copy of the context's
 * hold until it finishes. Position sources go back to the caller. Gateway answers run through
 * update_nb_gateway, where GatewayTurn and the process-wide GatewayLocks table let one
 * read-merge-write per gateway id proceed at a time.
 */
#include "kqnb/parse_7e.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "db/custom_data.hpp"
#include "height_datum/height_datum.hpp"
#include "kqnb/message.hpp"
#include "mqtt/gateway_link.hpp"
#include "redis/events.hpp"
#include "util/log.hpp"

namespace quorvex::kqnb {

namespace asio = boost::asio;

namespace {

constexpr auto& logger = util::log::logger<"quorvex::kqnb::parse_7e">;

// One asynchronous lock per gateway id, made on first use and dropped with
// its last user: the slot of a one-place channel, taken by sending into it.
class GatewayLocks {
public:
    using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // The one-place buffer is the lock: the first async_send fills it and completes at once, and
    // later senders wait until the holder's try_receive empties it.
    struct Entry {
        explicit Entry(const asio::any_io_executor& executor) : slot(executor, 1) {}
        Slot slot;
        std::size_t users = 0;  // guarded by the table's mutex
    };

    // operator[] inserts a null pointer for a new id, which is filled here; every join must be
    // matched by one leave.
    std::shared_ptr<Entry> join(const std::string& id, const asio::any_io_executor& executor) {
        std::lock_guard lock(mutex_);
        auto& entry = entries_[id];
        if (!entry) entry = std::make_shared<Entry>(executor);
        ++entry->users;
        return entry;
    }

    void leave(const std::string& id, const std::shared_ptr<Entry>& entry) {
        std::lock_guard lock(mutex_);
        // At zero the id leaves the table; the caller's pointer keeps the entry alive until it is
        // done, and a later join for the id makes a fresh one.
        if (--entry->users == 0) entries_.erase(id);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

GatewayLocks& gateway_locks() {
    static GatewayLocks locks;
    return locks;
}

// Held from construction to destruction; the lock itself is taken by acquire().
class GatewayTurn {
public:
    // id_ is declared before entry_, so it is already set when join reads it; swapping the two
    // members would hand join an unconstructed string.
    GatewayTurn(std::string id, const asio::any_io_executor& executor)
        : id_(std::move(id)), entry_(gateway_locks().join(id_, executor)) {}
    ~GatewayTurn() {
        // Only a turn whose acquire finished empties the slot; a coroutine torn down while still
        // waiting has nothing to take back, and leave runs either way.
        if (held_) entry_->slot.try_receive([](boost::system::error_code) {});
        gateway_locks().leave(id_, entry_);
    }
    GatewayTurn(const GatewayTurn&) = delete;
    GatewayTurn& operator=(const GatewayTurn&) = delete;

    asio::awaitable<void> acquire() {
        co_await entry_->slot.async_send(boost::system::error_code{}, asio::use_awaitable);
        held_ = true;
    }

private:
    std::string id_;
    std::shared_ptr<GatewayLocks::Entry> entry_;
    bool held_ = false;
};

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Not waited for, but the message's hold stays with the task until it ends.
template <class Task>
void spawn_held(const NbContext& context, Task task) {
    // The completion handler holds a copy of hold, so it is released only after the task ends; an
    // exception the task ends with is ignored here.
    asio::co_spawn(context.executor, std::move(task), [hold = context.hold](const std::exception_ptr&) {});
}

void spawn_update(const NbContext& context, std::string id, Input answer) {
    // The lambda owns store, id and answer by value, so the task keeps them after parse_nb_7e has
    // returned.
    spawn_held(
        context,
        [store = context.store, id = std::move(id), answer = std::move(answer)]() mutable -> asio::awaitable<void> {
            // The pipeline has no one to tell; PUT /nb-gateways reports the error itself.
            auto updated = co_await update_nb_gateway(store, std::move(id), std::move(answer));
            (void)updated;
        });
}

void spawn_custom(const NbContext& context, CustomValues custom) {
    spawn_held(context, save_custom_data(context.store, custom.mac, std::move(custom.values)));
}

void spawn_event(const NbContext& context, db::SendEventItem event) {
    spawn_held(context, redis::publish_event(context.store, std::move(event)));
}

}  // namespace

std::optional<std::vector<db::PositionSource>> parse_nb_7e_records(const NbContext& context, std::string_view topic,
                                                                   std::string_view payload) {
    // An empty payload returns before any parsing; a message of only notices or answers still
    // starts its tasks inside parse_nb_7e but yields none here.
    if (payload.empty()) return std::nullopt;
    auto sources = parse_nb_7e(context, topic, payload);
    if (sources.empty()) return std::nullopt;
    return sources;
}

std::vector<db::PositionSource> parse_nb_7e(const NbContext& context, std::string_view topic, std::string_view text) {
    // The whole message is planned first; then events, updates, custom values and send-message
    // requests start in that order, none awaited before the sources return.
    auto plan = plan_nb_message(topic, text, optimizer::vq_tables());
    if (!plan) return {};
    for (auto& event : plan->events) spawn_event(context, std::move(event));
    for (auto& [id, answer] : plan->updates) spawn_update(context, std::move(id), std::move(answer));
    for (auto& custom : plan->custom) spawn_custom(context, std::move(custom));
    for (auto& params : plan->messages) hand_over_send_message(context, std::move(params));
    return std::move(plan->sources);
}

std::optional<db::PositionSource> parse_nb_device_frame(const NbContext& context, std::span<const std::uint8_t> bytes) {
    auto outcome = decode_nb_device_frame(bytes, optimizer::vq_tables());
    if (outcome.event) spawn_event(context, std::move(*outcome.event));
    if (outcome.custom) spawn_custom(context, std::move(*outcome.custom));
    return std::move(outcome.source);
}

void publish_gateway_event(const NbContext& context, std::string_view id, std::uint32_t cmd,
                           std::optional<std::int32_t> type, std::optional<std::int32_t> status) {
    const std::string data = gateway_event_json(id, cmd, type, status);
    spawn_event(context,
                db::SendEventItem{db::event_id("kq2-nb"), std::vector<std::uint8_t>(data.begin(), data.end())});
}

asio::awaitable<util::Result<void>> update_nb_gateway(redis::Store store, std::string id, Input answer) {
    // The time is taken before waiting for the lock, so a queued update stamps the record and
    // dates the datum with its arrival time.
    const std::int64_t now = now_ms();
    auto executor = co_await asio::this_coro::executor;
    GatewayTurn turn(id, executor);
    // The turn is held until the coroutine ends, through every co_return, so the read, merge and
    // write below never interleave with another update for this id.
    co_await turn.acquire();

    auto stored = co_await redis::redis_hget(store, std::string(kNbGatewaysKey), id);
    if (!stored) co_return util::Error{stored.error()};
    NbGateway gateway;
    gateway.id = id;
    if (stored->has_value()) {
        // An unreadable record is replaced by one built from this answer alone.
        if (auto read = read_nb_gateway(**stored)) gateway = std::move(*read);
    }
    merge_answer(gateway, answer, mqtt::gateway_downlink_topic());
    if (answer.sensor) {
        if (const auto mac = parse_decimal_u64(id)) {
            // Only a decimal id such as "12345" gets a datum update; high 125 becomes a height of
            // 12.5, and the datum step's result is ignored.
            const float height = static_cast<float>(answer.sensor->high) / 10.0f;
            const bool datum = co_await height_datum::handle_datum_station(store, *mac, now, height);
            (void)datum;
        }
    }
    gateway.timestamp = now;
    auto text = serialize_nb_gateway(gateway);
    // The whole merged record replaces the hash field, and the write's result is the coroutine's
    // result.
    co_return co_await redis::redis_hset(store, std::string(kNbGatewaysKey), std::move(id), std::move(text));
}

asio::awaitable<void> save_custom_data(redis::Store store, std::uint64_t mac, std::vector<float> values) {
    auto saved = co_await redis::redis_hset(store, std::string(db::kCustomDataKey), mac, custom_values_json(values));
    (void)saved;
}

namespace {

// Set once by the start-up before any gateway message arrives.
SendMessageHandler& send_message_handler() {
    // A default std::function is empty, which hand_over_send_message tests for.
    static SendMessageHandler handler;
    return handler;
}

}  // namespace

void register_send_message_handler(SendMessageHandler handler) { send_message_handler() = std::move(handler); }

void hand_over_send_message(const NbContext& context, db::SendMessageParams params) {
    if (const auto& handler = send_message_handler()) {
        handler(context, std::move(params));
        return;
    }
    // Each of tcp, udp and mqtt is optional; an absent one counts as zero.
    logger().debug("send-message request from a gateway: {} tcp, {} udp, {} mqtt items (not sent)",
                   params.tcp ? params.tcp->size() : 0, params.udp ? params.udp->size() : 0,
                   params.mqtt ? params.mqtt->size() : 0);
}

}  // namespace quorvex::kqnb
