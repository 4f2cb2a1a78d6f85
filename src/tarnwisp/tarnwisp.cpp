/*
 * Stores an engine message's cache entry under its device number with a kCacheLifetimeS lifetime.
 * A message that yields no entry, and a store that fails, end the task without a log line.
 */
#include "tarnwisp/tarnwisp.hpp"

namespace quorvex::tarnwisp {

boost::asio::awaitable<void> handle_tarnwisp_data(redis::Store store, std::string payload) {
    auto entry = tarnwisp_entry(payload, optimizer::vq_tables());
    if (!entry) co_return;
    auto text = write_tarnwisp_cache(entry->second);
    auto stored = co_await redis::redis_hset_ex(store, std::string(db::kTarnWispCacheKey), entry->first,
                                                std::move(text), kCacheLifetimeS);
    (void)stored;
}

}  // namespace quorvex::tarnwisp
