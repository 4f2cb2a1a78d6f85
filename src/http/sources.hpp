#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"

// Ready-made position sources from any HTTP client, on the same road as the
// devices' own reports.
namespace quorvex::http {

// POST /sources: body [PositionSource]; every source through the position
// source road, then each located device recorded as seen over HTTP (protocol
// 3, no address); answered once all of it is done.
asio::awaitable<Response> post_sources(Request& request);

}  // namespace quorvex::http
