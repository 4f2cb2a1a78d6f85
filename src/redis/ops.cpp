#include "redis/ops.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/use_awaitable.hpp>

namespace quorvex::redis {

namespace {

util::Result<OptionalText> convert(Reply reply, std::type_identity<OptionalText>) {
    return reply_to_optional_text(std::move(reply));
}

util::Result<FieldValuePairs> convert(Reply reply, std::type_identity<FieldValuePairs>) {
    return reply_to_pairs(std::move(reply));
}

util::Result<OptionalTexts> convert(Reply reply, std::type_identity<OptionalTexts>) {
    return reply_to_optional_texts(std::move(reply));
}

template <class T>
asio::awaitable<util::Result<T>> query(Store store, Command command) {
    auto connection = co_await store.pool.get();
    if (!connection) co_return connection.error();
    co_return co_await redis_query<T>(**connection, std::move(command));
}

asio::awaitable<util::Result<void>> exec(Store store, Command command) {
    auto connection = co_await store.pool.get();
    if (!connection) co_return connection.error();
    co_return co_await redis_exec(**connection, std::move(command));
}

}  // namespace

std::string namespaced(std::string_view ns, std::string_view own_name) {
    std::string key;
    key.reserve(ns.size() + 1 + own_name.size());
    key.append(ns).append(":").append(own_name);
    return key;
}

template <class T>
asio::awaitable<util::Result<T>> redis_query(const RedisConnection& connection, Command command) {
    auto reply = co_await connection.execute(std::move(command));
    if (!reply) co_return std::move(reply).error();
    if (reply->is_error()) co_return util::Error{std::move(reply->text)};
    co_return convert(std::move(*reply), std::type_identity<T>{});
}

template asio::awaitable<util::Result<OptionalText>> redis_query<OptionalText>(const RedisConnection&, Command);
template asio::awaitable<util::Result<FieldValuePairs>> redis_query<FieldValuePairs>(const RedisConnection&, Command);
template asio::awaitable<util::Result<OptionalTexts>> redis_query<OptionalTexts>(const RedisConnection&, Command);

asio::awaitable<util::Result<void>> redis_exec(const RedisConnection& connection, Command command) {
    auto reply = co_await connection.execute(std::move(command));
    if (!reply) co_return std::move(reply).error();
    if (reply->is_error()) co_return util::Error{std::move(reply->text)};
    co_return util::Result<void>();
}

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

asio::awaitable<util::Result<void>> redis_hset_ex(Store store, std::string key, std::uint64_t field, std::string value,
                                                  std::uint32_t lifetime_s) {
    const std::string full_key = namespaced(store.ns, key);
    auto connection = co_await store.pool.get();
    if (!connection) co_return connection.error();
    auto commands = hset_ex_commands(full_key, std::to_string(field), value, std::max<std::uint32_t>(lifetime_s, 1),
                                     (*connection)->has_hexpire());
    auto replies = co_await (*connection)->execute_all(std::move(commands));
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
    Command command{"HDEL", namespaced(store.ns, key)};
    for (const auto field : fields) command.push_back(std::to_string(field));
    co_return co_await exec(store, std::move(command));
}

asio::awaitable<util::Result<OptionalTexts>> redis_hmget(Store store, std::string key,
                                                         std::vector<std::uint64_t> fields) {
    if (fields.empty()) co_return OptionalTexts();
    Command command{"HMGET", namespaced(store.ns, key)};
    for (const auto field : fields) command.push_back(std::to_string(field));
    co_return co_await query<OptionalTexts>(store, std::move(command));
}

asio::awaitable<util::Result<void>> redis_publish(Store store, std::string channel, std::string message) {
    auto connection = co_await store.pool.get();
    if (!connection) co_return connection.error();
    Command command{"PUBLISH", namespaced(store.ns, channel), std::move(message)};
    co_return co_await redis_exec(**connection, std::move(command));
}

std::uint32_t clamp_lifetime_s(std::int64_t seconds) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds, 1, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<Command> hset_ex_commands(const std::string& key, const std::string& field, const std::string& value,
                                      std::uint32_t lifetime_s, bool per_field) {
    const std::string seconds = std::to_string(lifetime_s);
    if (per_field) return {{"HSET", key, field, value}, {"HEXPIRE", key, seconds, "FIELDS", "1", field}};
    return {{"HSET", key, field, value}, {"EXPIRE", key, seconds}};
}

}  // namespace quorvex::redis
