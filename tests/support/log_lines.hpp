#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include "util/log.hpp"

// Collects the lines of some log targets at debug level and above, from any
// thread, as "<level> <target>: <message>" (levels: trace, debug, info,
// warning, error) or in another spdlog pattern ("%v": the message alone), for
// the life of the object; then puts the loggers' levels back as they were.
// Captured lines are not printed.
//
// The loggers themselves are never touched beyond their (atomic) levels: their
// lists of outputs are read without a lock by every thread that logs, so they
// cannot be swapped while the runtime's threads run. Instead every logger's one
// output, the process's standard output, gets a formatter that hands each line
// to the captures of its target, under that output's own lock, and formats the
// rest as the server does.
namespace quorvex::test {

namespace log_capture {

// One capture: its targets, its pattern and the lines it took.
class Capture {
public:
    Capture(std::vector<std::string> targets, const std::string& pattern)
        : targets_(std::move(targets)), formatter_(std::make_unique<spdlog::pattern_formatter>(pattern)) {}

    bool wants(std::string_view target) const {
        return std::find(targets_.begin(), targets_.end(), target) != targets_.end();
    }
    const std::vector<std::string>& targets() const { return targets_; }

    void take(const spdlog::details::log_msg& msg) {
        std::lock_guard lock(mutex_);
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string line(formatted.data(), formatted.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    bool wait(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(lines_); });
    }

private:
    const std::vector<std::string> targets_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::unique_ptr<spdlog::formatter> formatter_;  // not thread-safe: used under mutex_
    std::vector<std::string> lines_;
};

// The captures now running. Lives until the process ends: threads of the
// runtime log until then.
struct Captures {
    std::mutex mutex;
    std::vector<std::shared_ptr<Capture>> running;

    static Captures& instance() {
        static auto* const captures = new Captures;
        return *captures;
    }

    // Hands the line to every capture of its target; false when none takes it.
    bool deliver(const spdlog::details::log_msg& msg) {
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        std::lock_guard lock(mutex);
        bool taken = false;
        for (const auto& capture : running) {
            if (capture->wants(target)) {
                capture->take(msg);
                taken = true;
            }
        }
        return taken;
    }
};

// The standard output's formatter while captures may run: a captured line is
// handed over and not printed; any other is formatted as the server's own
// output formats it (util/log.cpp).
class Tee final : public spdlog::formatter {
public:
    Tee() : server_(util::log::line_formatter()) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        if (Captures::instance().deliver(msg)) return;
        server_->format(msg, dest);
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<Tee>(); }

private:
    std::unique_ptr<spdlog::formatter> server_;
};

// Puts the tee in place once. Every logger writes to the same output, so any
// logger leads to it; the output swaps its formatter under its own lock.
inline void install_tee() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto logger = util::log::get("quorvex");
        for (const auto& sink : logger->sinks()) sink->set_formatter(std::make_unique<Tee>());
    });
}

}  // namespace log_capture

class LogLines {
public:
    explicit LogLines(std::vector<std::string> targets, const std::string& pattern = "%l %n: %v")
        : capture_(std::make_shared<log_capture::Capture>(std::move(targets), pattern)) {
        log_capture::install_tee();
        {
            auto& captures = log_capture::Captures::instance();
            std::lock_guard lock(captures.mutex);
            captures.running.push_back(capture_);
        }
        for (const auto& target : capture_->targets()) {
            auto logger = util::log::get(target);
            saved_.push_back({logger, logger->level()});
            logger->set_level(spdlog::level::debug);
        }
    }
    // Once this returns no thread is inside the capture, and none will enter it.
    ~LogLines() {
        for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) saved->logger->set_level(saved->level);
        auto& captures = log_capture::Captures::instance();
        std::lock_guard lock(captures.mutex);
        std::erase(captures.running, capture_);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> lines() const { return capture_->lines(); }

    // The lines that contain `text`.
    std::vector<std::string> matching(std::string_view text) const {
        std::vector<std::string> out;
        for (auto& line : lines()) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }

    // Waits until `count` lines contain `text`.
    bool wait_for(std::string_view text, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return capture_->wait(
            [&](const std::vector<std::string>& all) {
                std::size_t seen = 0;
                for (const auto& line : all) seen += line.find(text) != std::string::npos;
                return seen >= count;
            },
            limit);
    }

private:
    struct Saved {
        std::shared_ptr<spdlog::logger> logger;
        spdlog::level::level_enum level;
    };

    std::shared_ptr<log_capture::Capture> capture_;
    std::vector<Saved> saved_;
};

}  // namespace quorvex::test
