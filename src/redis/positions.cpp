#include "redis/positions.hpp"

#include "redis/events.hpp"

namespace quorvex::redis {

asio::awaitable<util::Result<void>> save_position(Store store, bool sse_position, std::uint64_t mac,
                                                  db::PositionData position, std::vector<db::PositionPath> via,
                                                  std::int64_t updated_at) {
    const db::PositionResult result{std::move(position), std::move(via), updated_at};
    std::string text = db::write_position_result(result);
    if (sse_position) {
        // Nobody following the event stream is no failure of the save.
        const std::string_view bytes = text;
        (void)sse_broadcast().send(db::SendEventItem{0, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    }
    auto store_text = redis_hset(store, std::string(kPositionDataKey), mac, std::move(text));
    co_return co_await std::move(store_text);
}

}  // namespace quorvex::redis
