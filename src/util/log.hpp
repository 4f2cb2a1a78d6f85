#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

// Logging: one line per event on standard output, "time level target message".
// Each module logs through the logger of its target (the module path, such as
// "quorvex::kq4g::parse_0200"); the filter comes from SPDLOG_LEVEL with
// directive semantics (`info`, `quorvex::locator=debug,warn`: a directive
// applies to its target and every target below it, the longest match wins).
namespace quorvex::util::log {

// The server's line format, "time level target message", for an output of its own.
std::unique_ptr<spdlog::formatter> line_formatter();

// The logger of a target, created on first use and cached. Until install()
// runs every logger is off, so a path that never installs logging (the decode
// option) writes nothing.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// A log target as a template argument: `logger<"quorvex::redis">()`.
template <std::size_t N>
struct TargetName {
    char text[N]{};
    constexpr TargetName(const char (&name)[N]) { std::copy_n(name, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The logger of a file's target, looked up once and kept for the life of the
// process (it outlives the runtime's threads). A file names its logger once,
// in its anonymous namespace (`inline constexpr` in a header):
// `constexpr auto& logger = util::log::logger<"quorvex::redis">;`.
template <TargetName Target>
spdlog::logger& logger() {
    static auto* const instance = new std::shared_ptr<spdlog::logger>(get(Target.view()));
    return **instance;
}

// Installs the process-wide output and filter from the environment
// (SPDLOG_LEVEL, NO_COLOR). Returns false if it was installed already.
bool install();

// Takes back what install() did: no filter, every logger off, an output
// without colours, as the process started. Only tests call it, between cases;
// the server installs once and keeps it.
void reset_install_for_tests();

// One `target=level` directive of the filter.
struct Directive {
    std::string target;
    spdlog::level::level_enum level;
};

// The level filter read from a directive list. A target takes the level of the
// longest directive target that is the target itself or one of its ancestors
// ("quorvex::locator" covers "quorvex::locator::locate", not
// "quorvex::locatorx"); a target that no directive covers takes the default
// level, and is off when the list gave target directives only.
struct Filter {
    std::optional<spdlog::level::level_enum> default_level;
    std::vector<Directive> directives;
    // The directives that did not read, as written, for the note on standard error.
    std::vector<std::string> ignored;
};

// Reads a comma-separated directive list (`info`, `quorvex::locator=debug,warn`).
// Levels are trace, debug, info, warn (or warning), error and off, in any case.
// When no directive reads (the text is empty included) only errors pass.
Filter parse_filter(std::string_view text);

spdlog::level::level_enum level_for(const Filter& filter, std::string_view target);

}  // namespace quorvex::util::log
