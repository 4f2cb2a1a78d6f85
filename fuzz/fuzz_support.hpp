#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "util/log.hpp"

namespace quorvex::fuzz {

// Turns a target's debug lines on into a sink that drops them, so that the
// formatting of every log argument runs on fuzzed values too.
inline void log_to_nowhere(std::string_view target) {
    auto logger = util::log::get(target);
    logger->sinks() = {std::make_shared<spdlog::sinks::null_sink_st>()};
    logger->set_level(spdlog::level::debug);
}

// A broken invariant is a finding: abort so that libFuzzer keeps the input.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace quorvex::fuzz
