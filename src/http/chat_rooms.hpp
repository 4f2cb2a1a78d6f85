#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"

// The chat rooms of the trackers' voice chat: each route is one room operation,
// which keeps the stored rooms and this process's room tables in step.
namespace quorvex::http {

// PUT /chat-rooms/:id: body ChatRoom (`id` required, replaced by the path's).
asio::awaitable<Response> put_chat_room(Request& request);

// GET /chat-rooms/:id: the room, 404 when absent or unreadable.
asio::awaitable<Response> get_chat_room(Request& request);

// DELETE /chat-rooms/:id: 204 also when there was no such room.
asio::awaitable<Response> delete_chat_room(Request& request);

// GET /chat-rooms: every stored room that reads, in the order of the hash.
asio::awaitable<Response> get_chat_rooms(Request& request);

}  // namespace quorvex::http
