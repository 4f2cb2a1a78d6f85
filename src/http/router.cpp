/*
 * Holds the route table and answers a request from it. route() keeps patterns_ and paths_ in step,
 * one PathRoutes per distinct pattern text, and appends every registration to order_. dispatch()
 * finds the path with match_path, then the handler for the method, and answers 404 or 405 itself
 * when either is missing. The default BodyWriter gathers a piece into one string and sends it
 * through write().
 */
#include "http/router.hpp"

#include <stdexcept>

namespace quorvex::http {

// Every byte is copied into gathered_ and none is reported sent, so the caller always goes on to
// finish_write, and its own buffers may change right after this returns.
BodyWriter::Begun BodyWriter::begin_write(std::span<const asio::const_buffer> buffers) {
    gathered_.clear();
    for (const auto& buffer : buffers) gathered_.append(static_cast<const char*>(buffer.data()), buffer.size());
    return {.ok = true, .done = false, .sent = 0};
}

asio::awaitable<bool> BodyWriter::finish_write() {
    // The gathered text moves into write(); the next begin_write clears whatever the move left
    // behind.
    auto write_gathered = write(std::move(gathered_));
    co_return co_await std::move(write_gathered);
}

Response empty_answer(bhttp::status status) {
    Response response;
    response.message.result(status);
    // 11 is Beast's number for HTTP/1.1.
    response.message.version(11);
    return response;
}

std::string allow_header(const std::vector<Method>& methods) {
    std::string out;
    auto add = [&](Method method) {
        if (!out.empty()) out += ',';
        out += bhttp::to_string(method);
    };
    for (Method method : methods) {
        add(method);
        // dispatch serves HEAD with the GET handler, so GET brings HEAD along: {get, put} gives
        // "GET,HEAD,PUT".
        if (method == Method::get) add(Method::head);
    }
    return out;
}

void Router::route(Method method, std::string_view path, Handler handler) {
    PathRoutes* entry = nullptr;
    // Paths are compared by their pattern text, so "/a/:id" and "/a/:mac" become two patterns; on
    // an equal rank match_path keeps the earlier one.
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        if (patterns_[i].text == path) entry = &paths_[i];
    }
    if (!entry) {
        // Parsing comes before either push, so a pattern that throws leaves patterns_ and paths_
        // the same length.
        patterns_.push_back(parse_path_pattern(path));
        paths_.emplace_back();
        entry = &paths_.back();
    }
    for (const auto& [registered, _] : entry->methods) {
        if (registered == method) throw std::logic_error("a method registered twice on one path");
    }
    entry->methods.emplace_back(method, std::move(handler));
    // Reached only after the duplicate check, so order_ never lists a method twice for one path.
    order_.emplace_back(method, std::string(path));
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
    // match_path rewrites request.params only when a pattern matches.
    const std::size_t found = match_path(patterns_, request.path, request.params);
    if (found == patterns_.size()) co_return empty_answer(bhttp::status::not_found);
    const PathRoutes* routes = &paths_[found];

    const Method wanted = request.method() == Method::head ? Method::get : request.method();
    const Handler* handler = nullptr;
    for (const auto& [method, registered] : routes->methods) {
        if (method == wanted) handler = &registered;
    }
    // The path exists but lacks this method; the answer lists every method it has.
    if (!handler) {
        std::vector<Method> methods;
        for (const auto& [method, _] : routes->methods) methods.push_back(method);
        Response response = empty_answer(bhttp::status::method_not_allowed);
        response.message.set(bhttp::field::allow, allow_header(methods));
        co_return response;
    }
    co_return co_await (*handler)(request);
}

}  // namespace quorvex::http
