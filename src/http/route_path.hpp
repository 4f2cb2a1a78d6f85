#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Route paths: exact segments and one-segment parameters (`:mac`, `:id`).
// Pure text work, shared by the router and the request fuzzer.
namespace quorvex::http {

struct PathPattern {
    struct Segment {
        std::string text;
        bool parameter = false;
    };
    std::string text;
    std::vector<Segment> segments;
};

// A pattern that does not begin with '/' or has a parameter without a name is
// a programming error (std::logic_error).
PathPattern parse_path_pattern(std::string_view pattern);

// The index of the pattern that `path` matches, literal segments winning over
// parameters at the same place, with the parameter texts in path order; the
// size of `patterns` when none matches.
std::size_t match_path(std::span<const PathPattern> patterns, std::string_view path, std::vector<std::string>& params);

}  // namespace quorvex::http
