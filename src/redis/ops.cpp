/*
 * Implements the namespaced string and hash operations, and field lifetimes for servers without
 * HEXPIRE. Each operation puts the namespace in front of the key, takes a shared connection from
 * the store's pool, sends its command and turns a transport failure or an error reply into an
 * error value. Without HEXPIRE, a field's deadline sits both in a sorted set beside the hash and
 * in a "<field>:deadline" field inside it. Lua scripts write a field with its deadline and remove
 * due fields atomically. sweep_field_lifetimes runs that removal every second over the hashes it
 * was named and those redis_hset_ex recorded in LifetimeKeys. The scripts and the key registry are
 * heap singletons that are never deleted.
 */
#include "redis/ops.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis/client/script.hpp"
#include "redis/client/slot.hpp"

namespace quorvex::redis {

namespace {

// Both scripts start by removing what is due, by the server's clock (allowed
// beside writes: scripts replicate their effects), at most a bounded number of
// fields per run, each with its deadline field (deadline_field: the field's
// name and ":deadline"). KEYS: the hash, its deadlines.
constexpr std::string_view kRemoveDueFunction = R"lua(
local function remove_due(limit)
  local t = redis.call('TIME')
  local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
  local due = redis.call('ZRANGEBYSCORE', KEYS[2], '-inf', now, 'LIMIT', 0, limit)
  if #due == 0 then return 0 end
  local fields = {}
  for i, field in ipairs(due) do
    fields[2 * i - 1] = field
    fields[2 * i] = field .. ':deadline'
  end
  redis.call('HDEL', KEYS[1], unpack(fields))
  redis.call('ZREM', KEYS[2], unpack(due))
  return #due
end
)lua";

// ARGV: field, value, deadline in milliseconds of the writer's clock.
constexpr std::string_view kWriteWithDeadline = R"lua(
local removed = remove_due(64)
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2], ARGV[1] .. ':deadline', ARGV[3])
redis.call('ZADD', KEYS[2], ARGV[3], ARGV[1])
return removed
)lua";

// Fields one run of kRemoveDue removes at most.
constexpr std::int64_t kRemoveDueBatch = 1000;

// The 1000 here must equal kRemoveDueBatch: the sweep repeats a run only while a run removes
// exactly that many, so a different limit in one place would stop or repeat its loop at the wrong
// count.
constexpr std::string_view kRemoveDue = R"lua(
return remove_due(1000)
)lua";

// KEYS: the former deadlines, today's.
constexpr std::string_view kAdoptFormerDeadlines = R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
redis.call('ZUNIONSTORE', KEYS[2], 2, KEYS[2], KEYS[1], 'AGGREGATE', 'MAX')
redis.call('DEL', KEYS[1])
return 1
)lua";

// The script text is the shared remove_due function followed by its body, so the body's remove_due
// call finds the function in the same text. The first call builds it once, under the language's
// rule for function-local statics.
const Script& write_with_deadline() {
    // Outlives the runtime's threads.
    static const auto* const script = new Script(std::string(kRemoveDueFunction) + std::string(kWriteWithDeadline));
    return *script;
}

// Built like write_with_deadline, but with a run limit of 1000 instead of the writer's 64.
const Script& remove_due() {
    static const auto* const script = new Script(std::string(kRemoveDueFunction) + std::string(kRemoveDue));
    return *script;
}

const Script& adopt_former_deadlines() {
    static const auto* const script = new Script(kAdoptFormerDeadlines);
    return *script;
}

// True only when a '{' is followed later by a '}' with at least one character between them. For
// example, "ns:{pc}" gives true, while "a{}b" and "a{b" give false, since braces that are empty or
// unclosed make no tag.
bool has_hash_tag(std::string_view key) {
    const auto open = key.find('{');
    if (open == std::string_view::npos) return false;
    const auto close = key.find('}', open + 1);
    return close != std::string_view::npos && close > open + 1;
}

// The full keys this process wrote with a field lifetime: the sweep looks at them.
class LifetimeKeys {
public:
    // Repeated adds of one key collapse in the set. The mutex serialises writers adding keys with
    // the sweep reading them.
    void add(const std::string& key) {
        std::lock_guard lock(mutex_);
        keys_.insert(key);
    }
    // Returns a copy taken under the lock, so the sweep can await between keys without holding the
    // mutex.
    std::set<std::string> all() const {
        std::lock_guard lock(mutex_);
        return keys_;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> keys_;
};

// Process-wide: it gathers keys of every namespace written through redis_hset_ex, which is why the
// sweep filters them by prefix.
LifetimeKeys& lifetime_keys() {
    static LifetimeKeys* const keys = new LifetimeKeys();  // outlives the runtime's threads
    return *keys;
}

// The tag type picks the reader for redis_query<T>. A T without an overload here fails to compile,
// and only the three types instantiated below exist for callers.
util::Result<OptionalText> convert(Reply reply, std::type_identity<OptionalText>) {
    return reply_to_optional_text(std::move(reply));
}

util::Result<FieldValuePairs> convert(Reply reply, std::type_identity<FieldValuePairs>) {
    return reply_to_pairs(std::move(reply));
}

util::Result<OptionalTexts> convert(Reply reply, std::type_identity<OptionalTexts>) {
    return reply_to_optional_texts(std::move(reply));
}

// The operations share the pool's multiplexed connections: concurrent
// commands travel together, and none waits for another's round trip.
template <class T>
asio::awaitable<util::Result<T>> query(Store store, Command command) {
    // A pool failure is passed on unchanged, and no command is sent.
    auto connection = co_await store.pool.shared();
    if (!connection) co_return connection.error();
    co_return co_await redis_query<T>(*connection, std::move(command));
}

asio::awaitable<util::Result<void>> exec(Store store, Command command) {
    auto connection = co_await store.pool.shared();
    if (!connection) co_return connection.error();
    co_return co_await redis_exec(*connection, std::move(command));
}

}  // namespace

// For example, ns "prod" and own_name "position_cache" give "prod:position_cache". Reserving the
// exact size avoids a reallocation while appending.
std::string namespaced(std::string_view ns, std::string_view own_name) {
    std::string key;
    key.reserve(ns.size() + 1 + own_name.size());
    key.append(ns).append(":").append(own_name);
    return key;
}

// Checks three things in order: the transport result, then an error reply (whose text becomes the
// error), then the conversion, which itself fails on a reply of the wrong shape.
template <class T>
asio::awaitable<util::Result<T>> redis_query(const RedisConnection& connection, Command command) {
    auto reply = co_await connection.execute(std::move(command));
    if (!reply) co_return std::move(reply).error();
    if (reply->is_error()) co_return util::Error{std::move(reply->text)};
    co_return convert(std::move(*reply), std::type_identity<T>{});
}

// The template is defined only in this file, so these explicit instantiations are what callers of
// ops.hpp link against.
template asio::awaitable<util::Result<OptionalText>> redis_query<OptionalText>(const RedisConnection&, Command);
template asio::awaitable<util::Result<FieldValuePairs>> redis_query<FieldValuePairs>(const RedisConnection&, Command);
template asio::awaitable<util::Result<OptionalTexts>> redis_query<OptionalTexts>(const RedisConnection&, Command);

// The reply's content is ignored; only an error reply counts as failure.
asio::awaitable<util::Result<void>> redis_exec(const RedisConnection& connection, Command command) {
    auto reply = co_await connection.execute(std::move(command));
    if (!reply) co_return std::move(reply).error();
    if (reply->is_error()) co_return util::Error{std::move(reply->text)};
    co_return util::Result<void>();
}

// Not a coroutine: it returns query's awaitable, which owns the Store copy and the Command. The
// pool and namespace the Store refers to must still live when the result is awaited.
asio::awaitable<util::Result<OptionalText>> redis_get(Store store, std::string key) {
    return query<OptionalText>(store, {"GET", namespaced(store.ns, key)});
}

asio::awaitable<util::Result<void>> redis_set(Store store, std::string key, std::string value) {
    return exec(store, {"SET", namespaced(store.ns, key), std::move(value)});
}

asio::awaitable<util::Result<OptionalText>> redis_hget(Store store, std::string key, HashField field) {
    return query<OptionalText>(store, {"HGET", namespaced(store.ns, key), std::move(field).text()});
}

asio::awaitable<util::Result<void>> redis_hset(Store store, std::string key, HashField field, std::string value) {
    return exec(store, {"HSET", namespaced(store.ns, key), std::move(field).text(), std::move(value)});
}

// The key is recorded for the sweep before the write is sent, so it stays recorded even if the
// write fails. The deadline uses the wall clock because it is later compared with the server's
// TIME and with readers' wall clocks. For example, now_ms 1000000 with lifetime_s 30 gives the
// deadline 1030000.
asio::awaitable<util::Result<void>> redis_hset_ex(Store store, std::string key, std::uint64_t field, std::string value,
                                                  std::uint32_t lifetime_s) {
    const std::string full_key = namespaced(store.ns, key);
    auto connection = co_await store.pool.shared();
    if (!connection) co_return connection.error();
    const bool per_field = connection->has_hexpire();
    if (!per_field) lifetime_keys().add(full_key);
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    auto commands = hset_ex_commands(store.ns, full_key, std::to_string(field), value,
                                     std::max<std::uint32_t>(lifetime_s, 1), per_field, now_ms);
    // All the commands go out in one round trip. The first error reply decides the result,
    // although the commands after it were still sent.
    auto replies = co_await connection->execute_all(std::move(commands));
    if (!replies) co_return std::move(replies).error();
    for (Reply& reply : *replies) {
        if (reply.is_error()) co_return util::Error{std::move(reply.text)};
    }
    co_return util::Result<void>();
}

asio::awaitable<util::Result<FieldValuePairs>> redis_hgetall(Store store, std::string key) {
    return query<FieldValuePairs>(store, {"HGETALL", namespaced(store.ns, key)});
}

asio::awaitable<util::Result<void>> redis_hdel(Store store, std::string key, HashField field) {
    return exec(store, {"HDEL", namespaced(store.ns, key), std::move(field).text()});
}

asio::awaitable<util::Result<void>> redis_hdel_fields(Store store, std::string key, std::vector<std::uint64_t> fields) {
    // Nothing to delete is nothing a caller should see as an error.
    if (fields.empty()) co_return util::Result<void>();
    // Each field is written in decimal, as HashField would write it.
    Command command{"HDEL", namespaced(store.ns, key)};
    for (const auto field : fields) command.push_back(std::to_string(field));
    co_return co_await exec(store, std::move(command));
}

asio::awaitable<util::Result<OptionalTexts>> redis_hmget(Store store, std::string key,
                                                         std::vector<std::uint64_t> fields) {
    if (fields.empty()) co_return OptionalTexts();
    // The reply's entries follow the order of `fields`, one per field.
    Command command{"HMGET", namespaced(store.ns, key)};
    for (const auto field : fields) command.push_back(std::to_string(field));
    co_return co_await query<OptionalTexts>(store, std::move(command));
}

asio::awaitable<util::Result<void>> redis_publish(Store store, std::string channel, std::string message) {
    auto connection = co_await store.pool.shared();
    if (!connection) co_return connection.error();
    // The channel is namespaced too, so subscribers must listen on the full name that
    // channel_names builds.
    Command command{"PUBLISH", namespaced(store.ns, channel), std::move(message)};
    co_return co_await redis_exec(*connection, std::move(command));
}

// For example, 0 and -5 give 1, 30 stays 30, and 5000000000 gives 4294967295.
std::uint32_t clamp_lifetime_s(std::int64_t seconds) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds, 1, std::numeric_limits<std::uint32_t>::max()));
}

// For the key "prod:position_cache", the result is "prod:{prod:position_cache}:field-deadlines".
// Its tag is the whole key, so its slot equals that of the untagged key. A tagged key such as
// "prod:{pc}" just gets ":field-deadlines" appended.
std::string field_deadlines_key(std::string_view ns, const std::string& key) {
    // A key with a hash tag keeps its slot with a suffix.
    if (has_hash_tag(key)) return key + ":field-deadlines";
    std::string inside = namespaced(ns, "{" + key + "}:field-deadlines");
    if (key_slot(inside) == key_slot(key)) return inside;
    // Stray braces in the name would move the set to another slot, where no
    // script could take it beside its hash.
    return "{" + key + "}:field-deadlines";
}

// For "prod:position_cache" this gives "{prod:position_cache}:field-deadlines", which differs from
// today's name and is returned. For a tagged key both names match, so the result is empty and
// adoption sends nothing.
std::string former_field_deadlines_key(std::string_view ns, const std::string& key) {
    std::string former = has_hash_tag(key) ? key + ":field-deadlines" : "{" + key + "}:field-deadlines";
    if (former == field_deadlines_key(ns, key)) return {};
    return former;
}

namespace {

// lifetime_s * 1000 always fits in 64 bits. Only the addition can overflow, and it then saturates,
// leaving a deadline that never comes. For example, now 5000 with lifetime 2 gives 7000.
std::int64_t deadline_ms(std::int64_t now_ms, std::uint32_t lifetime_s) {
    std::int64_t deadline = 0;
    if (__builtin_add_overflow(now_ms, static_cast<std::int64_t>(lifetime_s) * 1000, &deadline)) {
        deadline = std::numeric_limits<std::int64_t>::max();
    }
    return deadline;
}

}  // namespace

// The suffix must match the ':deadline' that the Lua scripts build, or the sweep would leave
// deadline fields behind. For example, "17" gives "17:deadline".
std::string deadline_field(const std::string& field) {
    return field + ":deadline";
}

// On the HEXPIRE path, the ZREM drops any deadline left by a script write, so that a sweep cannot
// delete the new value at the old deadline. On the script path, KEYS and ARGV are passed in the
// order the script reads them: the hash, then the set; the field, the value, then the deadline.
std::vector<Command> hset_ex_commands(std::string_view ns, const std::string& key, const std::string& field,
                                      const std::string& value, std::uint32_t lifetime_s, bool per_field,
                                      std::int64_t now_ms) {
    if (per_field) {
        return {{"HSET", key, field, value},
                {"HEXPIRE", key, std::to_string(lifetime_s), "FIELDS", "1", field},
                {"ZREM", field_deadlines_key(ns, key), field}};
    }
    std::vector<std::string> keys{key, field_deadlines_key(ns, key)};
    std::vector<std::string> args{field, value, std::to_string(deadline_ms(now_ms, lifetime_s))};
    std::vector<Command> commands;
    commands.push_back(write_with_deadline().command(std::move(keys), std::move(args)));
    return commands;
}

std::vector<Command> hset_deadline_commands(std::string_view ns, const std::string& key, const std::string& field,
                                            const std::string& value, std::uint32_t lifetime_s, bool per_field,
                                            std::int64_t now_ms) {
    // Clamps on its own because callers may pass 0, which redis_hset_ex otherwise guards against.
    lifetime_s = std::max<std::uint32_t>(lifetime_s, 1);
    if (per_field) return hset_ex_commands(ns, key, field, value, lifetime_s, true, now_ms);
    const std::string deadline = std::to_string(deadline_ms(now_ms, lifetime_s));
    std::vector<Command> commands;
    commands.reserve(2);
    // Both commands carry the same deadline string, so the set and the field agree.
    commands.push_back({"ZADD", field_deadlines_key(ns, key), deadline, field});
    commands.push_back({"HSET", key, field, value, deadline_field(field), deadline});
    return commands;
}

// The reply holds two entries in this order: the value, then its deadline. live_field relies on
// that order.
Command read_with_deadline_command(const std::string& key, const std::string& field) {
    return {"HMGET", key, field, deadline_field(field)};
}

// For example, the reply ["v", "5000"] gives none at now 5000 and "v" at 4999. A missing deadline,
// or one that is not wholly a number (such as "12x"), keeps the value. A reply that is not a
// two-entry array, or has no string value, gives none.
std::optional<std::string> live_field(Reply reply, std::int64_t now_ms) {
    if (!reply.is_aggregate() || reply.elements.size() != 2) return std::nullopt;
    Reply& value = reply.elements[0];
    if (!value.is_string()) return std::nullopt;
    const Reply& deadline = reply.elements[1];
    if (deadline.is_string()) {
        const std::string& text = deadline.text;
        std::int64_t due = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), due);
        if (ec == std::errc() && end == text.data() + text.size() && due <= now_ms) return std::nullopt;
    }
    return std::move(value.text);
}

// The count comes from the script's #due. It is 0 when nothing is due and at most 1000 per run.
asio::awaitable<util::Result<std::int64_t>> remove_due_fields(Store store, std::string key) {
    auto connection = co_await store.pool.shared();
    if (!connection) co_return connection.error();
    std::vector<std::string> keys{key, field_deadlines_key(store.ns, key)};
    Command command = remove_due().command(std::move(keys), {});
    auto reply = co_await connection->execute(std::move(command));
    if (!reply) co_return std::move(reply).error();
    if (reply->is_error()) co_return util::Error{std::move(reply->text)};
    co_return reply->integer;
}

// Gives false without any command when the former name equals today's. It gives true only when the
// former set existed. The union with MAX and the DEL run in one script, so no write can come
// between them.
asio::awaitable<util::Result<bool>> adopt_former_field_deadlines(Store store, std::string key) {
    const std::string former = former_field_deadlines_key(store.ns, key);
    if (former.empty()) co_return false;
    auto connection = co_await store.pool.shared();
    if (!connection) co_return connection.error();
    std::vector<std::string> keys{former, field_deadlines_key(store.ns, key)};
    Command command = adopt_former_deadlines().command(std::move(keys), {});
    auto reply = co_await connection->execute(std::move(command));
    if (!reply) co_return std::move(reply).error();
    if (reply->is_error()) co_return util::Error{std::move(reply->text)};
    co_return reply->integer == 1;
}

// The rounds are timed with expires_at on a schedule advanced by one second each time, so the time
// a round takes does not shift the rounds that follow.
asio::awaitable<void> sweep_field_lifetimes(Store store, std::vector<std::string> own_names) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    std::set<std::string> named;
    for (const auto& name : own_names) named.insert(namespaced(store.ns, name));
    // A user limited to the namespace may not touch the former sets; nor
    // could an earlier version have written them for such a user.
    for (const std::string& key : named) {
        // The result is discarded. Adoption runs only here, before the first round.
        auto adopt = adopt_former_field_deadlines(store, key);
        (void)co_await std::move(adopt);
    }
    const std::string prefix = std::string(store.ns) + ":";
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += std::chrono::seconds(1);
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // cancelled: the process is ending, or a test is done with it
        // Keys registered under another namespace are skipped, since the registry spans the whole
        // process.
        std::set<std::string> keys = named;
        for (auto& key : lifetime_keys().all()) {
            if (key.starts_with(prefix)) keys.insert(key);
        }
        for (const std::string& key : keys) {
            // A lost server costs this round only; the next comes a second later.
            for (;;) {
                // A hash with 2500 due fields takes three runs here (1000, 1000, then 500) before
                // the sweep moves on. An error also ends the runs for that key.
                auto removed = co_await remove_due_fields(store, key);
                if (!removed || *removed < kRemoveDueBatch) break;
            }
        }
        // A long outage does not make the rounds catch up in a burst.
        next = std::max(next, std::chrono::steady_clock::now());
    }
}

}  // namespace quorvex::redis
