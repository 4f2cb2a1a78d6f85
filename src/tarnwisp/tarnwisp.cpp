#include "tarnwisp/tarnwisp.hpp"

#include "util/log.hpp"

namespace quorvex::tarnwisp {

namespace {

constexpr auto& logger = util::log::logger<"quorvex::tarnwisp">;

}  // namespace

boost::asio::awaitable<void> handle_tarnwisp_data(redis::Store store, std::string payload) {
    auto entry = tarnwisp_entry(payload, optimizer::vq_tables());
    if (!entry) co_return;
    auto text = write_tarnwisp_cache(entry->second);
    auto stored = co_await redis::redis_hset_ex(store, std::string(db::kTarnWispCacheKey), entry->first,
                                                std::move(text), kCacheLifetimeS);
    // The entry and its lifetime go in one write: a refused write may have
    // left the entry without its end, or no entry at all.
    if (!stored) logger().warn("engine position of {} not kept: {}", entry->first, stored.error().message);
}

}  // namespace quorvex::tarnwisp
