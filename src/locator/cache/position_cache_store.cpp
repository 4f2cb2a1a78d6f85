/*
 * Turns a device's position cache record to and from its stored JSON text and writes it into the
 * position cache hash. The write can be returned as a list of commands to send later, or done as
 * one awaited round trip. In the command form the hash field is the decimal text of the position's
 * mac.
 */
#include "locator/cache/position_cache_store.hpp"

#include "json/codec.hpp"

namespace quorvex::locator {

db::PositionCache fresh_position_cache(const db::PositionData& working) {
    db::PositionCache cache;
    cache.located_by = working.located_by;
    cache.position = working;
    // A fresh record counts the one report it was built from.
    cache.count = 1;
    return cache;
}

std::optional<db::PositionCache> read_position_cache(std::string_view text) {
    auto read = json::from_json<db::PositionCache>(text);
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::vector<redis::Command> save_position_cache_commands(std::string_view ns, const db::PositionCache& cache,
                                                         std::uint32_t lifetime_s, bool per_field,
                                                         std::int64_t now_ms) {
    // redis::namespaced puts the hash key in the namespace `ns`, and std::to_string gives the
    // mac's decimal text as the field.
    return redis::hset_deadline_commands(ns, redis::namespaced(ns, kPositionCacheKey),
                                         std::to_string(cache.position.mac), json::to_json(cache), lifetime_s,
                                         per_field, now_ms);
}

// The record is taken by value, so it lives in the coroutine frame while the write is suspended.
boost::asio::awaitable<util::Result<void>> save_position_cache(redis::Store store, db::PositionCache cache,
                                                               std::uint32_t lifetime_s) {
    const std::uint64_t mac = cache.position.mac;
    auto write = redis::redis_hset_ex(store, std::string(kPositionCacheKey), mac, json::to_json(cache), lifetime_s);
    co_return co_await std::move(write);
}

}  // namespace quorvex::locator
