#include "http/sources.hpp"

#include <utility>
#include <vector>

#include "db/structs.hpp"
#include "env/env.hpp"
#include "http/readers.hpp"
#include "locator/position_source.hpp"
#include "mac_table/connection_batch.hpp"

namespace quorvex::http {

namespace {

inline constexpr std::uint8_t kHttpProtocol = 3;

}  // namespace

asio::awaitable<Response> post_sources(Request& request) {
    auto sources = read_json_body<std::vector<db::PositionSource>>(request);
    if (!sources) co_return std::move(sources).rejection();
    auto locate = locator::locate_sources(request.store(), env::env().sse_position, std::move(*sources));
    std::vector<std::uint64_t> located = co_await std::move(locate);
    // Every record is written before the answer; a store that refused them is
    // said, not answered with success.
    auto save = mac_table::save_mac_connections(request.store(), std::move(located), kHttpProtocol, "");
    auto saved = co_await std::move(save);
    if (!saved) co_return internal_error(saved.error());
    co_return no_content();
}

}  // namespace quorvex::http
