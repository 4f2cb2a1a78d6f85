#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"

// The settings routes. Two families:
// - announced: the PUT stores the setting and names its key on the settings
//   channel; every process on the namespace (this one included) reloads its
//   table from Redis when the message arrives. The GET answers this process's
//   table.
// - reloaded in the request: the PUT stores the list and replaces this
//   process's table (or rebuilds the constraint graph) itself, announcing
//   nothing. Constraints and connectors are answered from Redis, the rest from
//   memory.
namespace quorvex::http {

// Stores `text` (the setting as its record's own writer printed it) under
// `key`, then publishes the bare key on the settings channel. A failed SET
// announces nothing; a failed PUBLISH leaves the text stored. No table of this
// process is touched: the reload that the announcement causes does that.
asio::awaitable<util::Result<void>> save_setting(redis::Store store, std::string key, std::string text);

// ---- announced on the settings channel ----------------------------------------------

asio::awaitable<Response> get_white_list(Request& request);
asio::awaitable<Response> put_white_list(Request& request);
asio::awaitable<Response> put_fences(Request& request);
asio::awaitable<Response> get_fences(Request& request);
asio::awaitable<Response> put_areas(Request& request);
asio::awaitable<Response> get_areas(Request& request);
asio::awaitable<Response> put_rssi_locator_conf(Request& request);
asio::awaitable<Response> get_rssi_locator_conf(Request& request);
asio::awaitable<Response> put_boundaries(Request& request);
asio::awaitable<Response> get_boundaries(Request& request);
asio::awaitable<Response> put_gps_limiters(Request& request);
asio::awaitable<Response> get_gps_limiters(Request& request);
asio::awaitable<Response> put_smooth_boundaries(Request& request);
asio::awaitable<Response> get_smooth_boundaries(Request& request);
asio::awaitable<Response> put_rooms(Request& request);
asio::awaitable<Response> get_rooms(Request& request);

// ---- reloaded by the request ----------------------------------------------------------

asio::awaitable<Response> put_height_datums(Request& request);
asio::awaitable<Response> get_height_datums(Request& request);
asio::awaitable<Response> put_rssi_stairs(Request& request);
asio::awaitable<Response> get_rssi_stairs_handler(Request& request);
asio::awaitable<Response> put_constraints(Request& request);
asio::awaitable<Response> get_constraints(Request& request);
asio::awaitable<Response> put_constraint_connectors(Request& request);
asio::awaitable<Response> get_constraint_connectors(Request& request);
asio::awaitable<Response> put_fast_switches(Request& request);
asio::awaitable<Response> get_fast_switches(Request& request);

}  // namespace quorvex::http
