/*
 * Builds named spdlog loggers that all write through one shared stdout sink with a fixed line
 * pattern, and levels each one from SPDLOG_LEVEL-style directives. get creates or returns one
 * logger per target under the registry's mutex, and until install runs every logger is off.
 * install reads NO_COLOR and SPDLOG_LEVEL once, reports ignored directives on stderr and re-levels
 * the loggers made so far. Loggers made later take their level from the stored filter.
 */
#include "util/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "util/text.hpp"

namespace quorvex::util::log {

namespace {

// Fixed-width words keep the targets of consecutive lines in one column.
class LevelWord final : public spdlog::custom_flag_formatter {
public:
    // Every level maps to five characters, with info and warn padded by a leading space; critical
    // and any other unlisted level print as ERROR.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view word = [&] {
            switch (msg.level) {
            case spdlog::level::trace: return std::string_view("TRACE");
            case spdlog::level::debug: return std::string_view("DEBUG");
            case spdlog::level::info: return std::string_view(" INFO");
            case spdlog::level::warn: return std::string_view(" WARN");
            default: return std::string_view("ERROR");
            }
        }();
        dest.append(word.data(), word.data() + word.size());
    }

    // LevelWord holds no state, so a fresh instance is a faithful copy.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink_mt> sink;
    std::optional<Filter> filter;  // set by install()
};

Registry& registry() {
    static Registry* instance = [] {
        auto* r = new Registry;  // lives until exit: loggers may be used from threads that outlive main's statics
        r->sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::never);
        r->sink->set_formatter(line_formatter());
        return r;
    }();
    return *instance;
}

}  // namespace

std::unique_ptr<spdlog::formatter> line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // '*' is the flag registered for LevelWord. %^ and %$ bound the coloured span, which is the
    // level word here; %n is the target and %v the message.
    formatter->add_flag<LevelWord>('*').set_pattern("%Y-%m-%d %H:%M:%S.%e %^%*%$ %n: %v");
    return formatter;
}

namespace {

std::string_view trim(std::string_view text) { return util::trim(text, " \t\r\n"); }

// The match is case-insensitive in ASCII: "Warning" and "WARN" both give warn. An unknown word
// gives nothing, so the caller records the directive as ignored.
std::optional<spdlog::level::level_enum> read_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn" || lower == "warning") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

// Targets are module paths; anything else (blanks, span or field selectors)
// is not a directive this filter understands.
bool is_target(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
               c == '-' || c == '.';
    });
}

// A directive covers its own target and its descendants at "::" boundaries: "app" covers "app" and
// "app::net" but not "apple".
bool covers(std::string_view directive_target, std::string_view target) {
    if (!target.starts_with(directive_target)) return false;
    const auto rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

// Splits the text on commas and skips empty pieces. A bare level sets the default, and the last
// one wins; "target=level" adds a directive; anything else lands in ignored. With neither a
// default nor a directive, as for an empty variable, only errors are logged.
Filter parse_filter(std::string_view text) {
    Filter filter;
    while (true) {
        const auto comma = text.find(',');
        const auto directive = trim(text.substr(0, comma));
        if (!directive.empty()) {
            const auto equals = directive.find('=');
            if (equals == std::string_view::npos) {
                if (const auto level = read_level(directive)) {
                    filter.default_level = *level;
                } else {
                    filter.ignored.emplace_back(directive);
                }
            } else {
                const auto target = trim(directive.substr(0, equals));
                const auto level = read_level(trim(directive.substr(equals + 1)));
                if (level && is_target(target)) {
                    filter.directives.push_back(Directive{std::string(target), *level});
                } else {
                    filter.ignored.emplace_back(directive);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!filter.default_level && filter.directives.empty()) filter.default_level = spdlog::level::err;
    return filter;
}

// Picks the longest covering directive target. With none, it falls back to the default, or to off
// when only directives were given.
spdlog::level::level_enum level_for(const Filter& filter, std::string_view target) {
    const Directive* best = nullptr;
    for (const auto& directive : filter.directives) {
        // ">=": of two directives for the same target the later one counts.
        if (covers(directive.target, target) && (!best || directive.target.size() >= best->target.size())) {
            best = &directive;
        }
    }
    if (best) return best->level;
    return filter.default_level.value_or(spdlog::level::off);
}

// Loggers made before install start off, so their early lines are dropped rather than printed
// unfiltered.
std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (const auto found = r.loggers.find(target); found != r.loggers.end()) return found->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    logger->set_level(r.filter ? level_for(*r.filter, target) : spdlog::level::off);
    // Flush each line: output is often a pipe to a supervisor, which would otherwise see lines late.
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

bool install() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A second call changes nothing, so the environment is read only once.
    if (r.filter) return false;

    const char* no_color = std::getenv("NO_COLOR");
    // Every logger is still off here, so nothing is writing through the sink while its mode changes.
    r.sink->set_color_mode(no_color && *no_color ? spdlog::color_mode::never : spdlog::color_mode::always);

    const char* directives = std::getenv("SPDLOG_LEVEL");
    Filter filter = parse_filter(directives ? directives : "");
    for (const auto& ignored : filter.ignored) {
        std::fprintf(stderr, "SPDLOG_LEVEL: ignoring directive \"%s\"\n", ignored.c_str());
    }
    // The filter is stored after the loggers are re-levelled, and get then levels later loggers
    // the same way.
    for (auto& [target, logger] : r.loggers) logger->set_level(level_for(filter, target));
    r.filter = std::move(filter);
    return true;
}

void reset_install_for_tests() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Clearing the filter lets install run again, and the loggers and sink return to their state
    // before the first install.
    r.filter.reset();
    r.sink->set_color_mode(spdlog::color_mode::never);
    for (auto& [target, logger] : r.loggers) logger->set_level(spdlog::level::off);
}

}  // namespace quorvex::util::log
