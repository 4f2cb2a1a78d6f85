#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/structs.hpp"
#include "http/router.hpp"
#include "redis/ops.hpp"

// Operators' bytes for devices, over the three device transports at once. The
// sending runs in tasks of its own: the caller learns only that it started, and
// what a failure kept from going out is told in the log, one line per call.
namespace quorvex::http {

// Starts one task per non-empty list and returns at once. The tasks run on
// `executor`, side by side, in no order against each other; each keeps a copy
// of `hold` until it ends (a relaying gateway message counts until then).
void send_message(boost::asio::any_io_executor executor, redis::Store store, db::SendMessageParams params,
                  std::shared_ptr<const void> hold = nullptr);

// The whole TCP list as one message on the namespace's device channel; every
// process delivers the items whose device it holds. How many processes took
// it is not looked at; a failed publish is told.
boost::asio::awaitable<void> send_message_tcp(redis::Store store, std::vector<db::SendMessageItem> items);

// Each UDP record of the listed devices gets the next unsent item of its
// device, in item order, as one datagram from the UDP gateway's socket, one
// after another. Nothing without that socket, and nothing for a device
// without a UDP record; a failed read of the records, an address that does not
// resolve and a failed send are told.
boost::asio::awaitable<void> send_message_udp(redis::Store store, std::vector<db::SendMessageItem> items);

// Each text on its topic through the gateway broker's client, holding the
// client's cell for the whole list so other publishers wait meanwhile. A
// refused publish is logged and the next item follows.
boost::asio::awaitable<void> send_message_mqtt(std::vector<db::SendMessageItemMqtt> items);

// POST /send-message: 204 once the body is read, before anything is sent.
boost::asio::awaitable<Response> post_send_message(Request& request);

}  // namespace quorvex::http
