#include "http/router.hpp"

#include <stdexcept>

namespace quorvex::http {

namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
    // The leading '/' is not a separator: "/a/b" holds "a" and "b", "/a/" holds "a" and "".
    std::vector<std::string_view> segments;
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

}  // namespace

Response empty_answer(bhttp::status status) {
    Response response;
    response.message.result(status);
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
        if (method == Method::get) add(Method::head);
    }
    return out;
}

void Router::route(Method method, std::string_view path, Handler handler) {
    if (path.empty() || path.front() != '/') throw std::logic_error("a route path must begin with '/'");
    PathRoutes* entry = nullptr;
    for (auto& existing : paths_) {
        if (existing.pattern == path) entry = &existing;
    }
    if (!entry) {
        PathRoutes added;
        added.pattern = std::string(path);
        for (std::string_view segment : split_segments(path)) {
            const bool parameter = !segment.empty() && segment.front() == ':';
            if (parameter && segment.size() == 1) throw std::logic_error("a path parameter needs a name");
            added.segments.push_back({std::string(segment), parameter});
        }
        paths_.push_back(std::move(added));
        entry = &paths_.back();
    }
    for (const auto& [registered, _] : entry->methods) {
        if (registered == method) throw std::logic_error("a method registered twice on one path");
    }
    entry->methods.emplace_back(method, std::move(handler));
    order_.emplace_back(method, std::string(path));
}

const Router::PathRoutes* Router::match(std::string_view path, std::vector<std::string>& params) const {
    if (path.empty() || path.front() != '/') return nullptr;
    const auto segments = split_segments(path);
    const PathRoutes* best = nullptr;
    // Rank by the position of the first parameter segment: a literal segment
    // beats a parameter at the same place, so a later literal route is not
    // shadowed by an earlier parameter route.
    std::size_t best_rank = 0;
    for (const auto& candidate : paths_) {
        if (candidate.segments.size() != segments.size()) continue;
        bool matches = true;
        std::size_t rank = segments.size();
        for (std::size_t i = 0; i < segments.size() && matches; ++i) {
            const Segment& pattern = candidate.segments[i];
            if (pattern.parameter) {
                matches = !segments[i].empty();
                if (rank == segments.size()) rank = i;
            } else {
                matches = pattern.text == segments[i];
            }
        }
        if (matches && (!best || rank > best_rank)) {
            best = &candidate;
            best_rank = rank;
        }
    }
    if (best) {
        params.clear();
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (best->segments[i].parameter) params.emplace_back(segments[i]);
        }
    }
    return best;
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
    const PathRoutes* routes = match(request.path, request.params);
    if (!routes) co_return empty_answer(bhttp::status::not_found);

    const Method wanted = request.method() == Method::head ? Method::get : request.method();
    const Handler* handler = nullptr;
    for (const auto& [method, registered] : routes->methods) {
        if (method == wanted) handler = &registered;
    }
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
