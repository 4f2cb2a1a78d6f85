/*
 * Four handlers that turn the path id and body into calls on the chat room store and map the
 * outcome to an answer. A save or removal answers 204, a read answers the room's JSON or 404, and
 * any store failure answers 500. A malformed id or body returns the reader's own rejection before
 * the store is asked.
 */
#include "http/chat_rooms.hpp"

#include "chat/chat_room.hpp"
#include "http/readers.hpp"

namespace quorvex::http {

asio::awaitable<Response> put_chat_room(Request& request) {
    auto id = read_path_u16(request);
    if (!id) co_return std::move(id).rejection();
    auto room = read_json_body<chat::ChatRoom>(request);
    if (!room) co_return std::move(room).rejection();
    // The path's id overrides the body's, so a body cannot address another room.
    room->id = *id;
    auto save = chat::save_chat_room(request.store(), std::move(*room));
    auto saved = co_await std::move(save);
    if (!saved) co_return internal_error(saved.error());
    co_return no_content();
}

asio::awaitable<Response> get_chat_room(Request& request) {
    auto id = read_path_u16(request);
    if (!id) co_return std::move(id).rejection();
    auto read = chat::read_chat_room(request.store(), *id);
    auto room = co_await std::move(read);
    // A store failure is not told as an absent room.
    if (!room) co_return internal_error(room.error());
    if (!*room) co_return empty_answer(bhttp::status::not_found);
    co_return json_answer(chat::write_chat_room_json(**room));
}

asio::awaitable<Response> delete_chat_room(Request& request) {
    auto id = read_path_u16(request);
    if (!id) co_return std::move(id).rejection();
    auto remove = chat::remove_chat_room(request.store(), *id);
    auto removed = co_await std::move(remove);
    if (!removed) co_return internal_error(removed.error());
    co_return no_content();
}

asio::awaitable<Response> get_chat_rooms(Request& request) {
    auto read = chat::read_stored_chat_rooms(request.store());
    auto rooms = co_await std::move(read);
    if (!rooms) co_return internal_error(rooms.error());
    // Each room's JSON is joined by hand. A size above 1 means something already follows "[", so
    // only later rooms get a leading comma, and no rooms gives "[]".
    std::string body = "[";
    for (const auto& room : *rooms) {
        if (body.size() > 1) body.push_back(',');
        body += chat::write_chat_room_json(room);
    }
    body.push_back(']');
    co_return json_answer(std::move(body));
}

}  // namespace quorvex::http
