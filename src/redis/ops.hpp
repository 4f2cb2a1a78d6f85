#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "redis/client/connection.hpp"
#include "redis/client/pool.hpp"
#include "redis/client/resp.hpp"
#include "util/result.hpp"

// The string and hash operations on the server's state in Redis. Each takes a
// key's own name, puts the namespace in front of it, sends its command on one
// of the pool's shared connections (concurrent operations share round trips)
// and gives the converted reply or an error value, at the latest when the
// pool's command deadline passes. They log nothing, retry nothing and undo nothing.
namespace quorvex::redis {

namespace asio = boost::asio;

// Where the operations go: a pool (with its command deadline) and a namespace.
// The process uses REDIS_POOL and the configured `redis_db`.
struct Store {
    const RedisPool& pool;
    std::string_view ns;
};

// The namespace, ":", then the key's own name, both unchanged.
std::string namespaced(std::string_view ns, std::string_view own_name);

// A hash field: an unsigned number written in decimal, or a text unchanged.
class HashField {
public:
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) HashField(T number) : text_(std::to_string(number)) {}
    HashField(std::string text) : text_(std::move(text)) {}
    HashField(std::string_view text) : text_(text) {}
    HashField(const char* text) : text_(text) {}

    const std::string& text() const& { return text_; }
    std::string text() && { return std::move(text_); }

private:
    std::string text_;
};

using OptionalText = std::optional<std::string>;
using FieldValuePairs = std::vector<std::pair<std::string, std::string>>;
using OptionalTexts = std::vector<std::optional<std::string>>;

// Sends a built command on a pooled connection and reads the reply into the
// shape T: OptionalText, FieldValuePairs or OptionalTexts. An error reply of
// the server, or a reply of another shape, is an error value.
template <class T>
asio::awaitable<util::Result<T>> redis_query(const RedisConnection& connection, Command command);
// Sends a built command; any reply but an error reply is success.
asio::awaitable<util::Result<void>> redis_exec(const RedisConnection& connection, Command command);

asio::awaitable<util::Result<OptionalText>> redis_get(Store store, std::string key);
asio::awaitable<util::Result<void>> redis_set(Store store, std::string key, std::string value);
asio::awaitable<util::Result<OptionalText>> redis_hget(Store store, std::string key, HashField field);
asio::awaitable<util::Result<void>> redis_hset(Store store, std::string key, HashField field, std::string value);
// Sets one field and gives that field alone a lifetime of `lifetime_s` seconds,
// started again by each such write: by HEXPIRE where the server has it, else
// by a deadline kept in a sorted set beside the hash (see sweep_field_lifetimes).
// A lifetime of 0 counts as 1: it would delete the data at once.
asio::awaitable<util::Result<void>> redis_hset_ex(Store store, std::string key, std::uint64_t field, std::string value,
                                                  std::uint32_t lifetime_s);
asio::awaitable<util::Result<FieldValuePairs>> redis_hgetall(Store store, std::string key);
asio::awaitable<util::Result<void>> redis_hdel(Store store, std::string key, HashField field);
// An empty list succeeds without a command.
asio::awaitable<util::Result<void>> redis_hdel_fields(Store store, std::string key, std::vector<std::uint64_t> fields);
// HMGET: one entry per field, absent where the hash has none. An empty list
// gives an empty list without a command.
asio::awaitable<util::Result<OptionalTexts>> redis_hmget(Store store, std::string key,
                                                         std::vector<std::uint64_t> fields);
asio::awaitable<util::Result<void>> redis_publish(Store store, std::string channel, std::string message);

// The configured lifetime in seconds as the hash writes take it: clamped to
// 1 … 4294967295 (0 would delete the data at once, a negative value would wrap).
std::uint32_t clamp_lifetime_s(std::int64_t seconds);

// Without HEXPIRE a field written with a lifetime carries its deadline
// (milliseconds of the writer's wall clock) in a field beside it, named by
// this, so that a reader gets both with one command; the sorted set of
// deadlines lets the sweep find what is due. Nothing enumerates these hashes.
std::string deadline_field(const std::string& field);

// The one round trip of redis_hset_ex. `key` is the full key, `ns` the
// namespace in front of it, `now_ms` this host's wall clock. Where the server
// has HEXPIRE: HSET, HEXPIRE of the field, and ZREM of any deadline an earlier
// write left in the sorted set. Without it: one script that writes the field
// and its deadline together and removes the fields already due.
std::vector<Command> hset_ex_commands(std::string_view ns, const std::string& key, const std::string& field,
                                      const std::string& value, std::uint32_t lifetime_s, bool per_field,
                                      std::int64_t now_ms);

// The same write for a caller that writes at a high rate (the locate pass):
// where the server has HEXPIRE, hset_ex_commands' three commands; without it,
// two plain commands instead of the script, which costs the server several
// times as much: ZADD of the field's deadline, then HSET of the field with its
// deadline field. In that order a sweep running between them finds the
// deadline already moved on and leaves the new value alone. Fields already due
// are left to the sweep.
std::vector<Command> hset_deadline_commands(std::string_view ns, const std::string& key, const std::string& field,
                                            const std::string& value, std::uint32_t lifetime_s, bool per_field,
                                            std::int64_t now_ms);

// The sorted set of field deadlines beside the hash `key` (full key): inside
// the namespace, so that a user whose keys are limited to it may write it, and
// in the hash's cluster slot (`<ns>:{<ns>:position_cache}:field-deadlines`).
std::string field_deadlines_key(std::string_view ns, const std::string& key);

// Where the field deadlines of `key` were kept before they moved inside the
// namespace; empty where the name has not changed (a key with a hash tag).
std::string former_field_deadlines_key(std::string_view ns, const std::string& key);

// Reading a field written with a lifetime on a server without HEXPIRE, where a
// due field stays until the sweep comes by: HMGET of the field and its
// deadline field.
Command read_with_deadline_command(const std::string& key, const std::string& field);
// The field's value from that reply, or none when it is absent or its deadline
// has come by `now_ms` (this host's wall clock). A field written without a
// deadline field (before it was kept) lives until the sweep takes it.
std::optional<std::string> live_field(Reply reply, std::int64_t now_ms);

// Removes the fields of the hash `key` (full key) whose deadline has come, in
// one script; gives how many went. Nothing due costs one short script run.
asio::awaitable<util::Result<std::int64_t>> remove_due_fields(Store store, std::string key);

// Moves the deadlines that an earlier version kept outside the namespace
// (former_field_deadlines_key) into today's set, the later deadline winning
// where both hold the field, so that the entries written before an upgrade
// still end. Gives whether there was anything to move.
asio::awaitable<util::Result<bool>> adopt_former_field_deadlines(Store store, std::string key);

// The process's sweep: it first adopts the former deadlines of the hashes
// named by `own_names`; then, once a second, the due fields of those hashes and
// of every hash this process wrote with a lifetime go, so that a reader that
// does not look at the deadline itself sees an entry at most about a second
// past it; a hash with more due fields than one run removes is swept again at
// once. Runs until the process ends; a failed round is tried again a second
// later.
asio::awaitable<void> sweep_field_lifetimes(Store store, std::vector<std::string> own_names);

}  // namespace quorvex::redis
