#include "http/route_path.hpp"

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

PathPattern parse_path_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') throw std::logic_error("a route path must begin with '/'");
    PathPattern parsed;
    parsed.text = std::string(pattern);
    for (std::string_view segment : split_segments(pattern)) {
        const bool parameter = !segment.empty() && segment.front() == ':';
        if (parameter && segment.size() == 1) throw std::logic_error("a path parameter needs a name");
        parsed.segments.push_back({std::string(segment), parameter});
    }
    return parsed;
}

std::size_t match_path(std::span<const PathPattern> patterns, std::string_view path, std::vector<std::string>& params) {
    if (path.empty() || path.front() != '/') return patterns.size();
    const auto segments = split_segments(path);
    std::size_t best = patterns.size();
    // Rank by the position of the first parameter segment: a literal segment
    // beats a parameter at the same place, so a later literal route is not
    // shadowed by an earlier parameter route.
    std::size_t best_rank = 0;
    for (std::size_t index = 0; index < patterns.size(); ++index) {
        const auto& candidate = patterns[index].segments;
        if (candidate.size() != segments.size()) continue;
        bool matches = true;
        std::size_t rank = segments.size();
        for (std::size_t i = 0; i < segments.size() && matches; ++i) {
            if (candidate[i].parameter) {
                matches = !segments[i].empty();
                if (rank == segments.size()) rank = i;
            } else {
                matches = candidate[i].text == segments[i];
            }
        }
        if (matches && (best == patterns.size() || rank > best_rank)) {
            best = index;
            best_rank = rank;
        }
    }
    if (best != patterns.size()) {
        params.clear();
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (patterns[best].segments[i].parameter) params.emplace_back(segments[i]);
        }
    }
    return best;
}

}  // namespace quorvex::http
