#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "util/log.hpp"

// Collects the lines of some log targets at debug level and above, from any
// thread, as "<level> <target>: <message>" (levels: trace, debug, info,
// warning, error) or in another spdlog pattern ("%v": the message alone), for
// the life of the object; then puts the loggers back as they were.
namespace quorvex::test {

class LogLines {
public:
    explicit LogLines(std::vector<std::string> targets, const std::string& pattern = "%l %n: %v")
        : sink_(std::make_shared<Sink>()) {
        sink_->set_pattern(pattern);
        for (const auto& target : targets) {
            auto logger = util::log::get(target);
            saved_.push_back({logger, logger->sinks(), logger->level()});
            logger->sinks() = {sink_};
            logger->set_level(spdlog::level::debug);
        }
    }
    ~LogLines() {
        for (auto& saved : saved_) {
            saved.logger->sinks() = saved.sinks;
            saved.logger->set_level(saved.level);
        }
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }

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
        return sink_->wait(
            [&](const std::vector<std::string>& all) {
                std::size_t seen = 0;
                for (const auto& line : all) seen += line.find(text) != std::string::npos;
                return seen >= count;
            },
            limit);
    }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }
        bool wait(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds limit) {
            std::unique_lock lock(mutex_);
            return changed_.wait_for(lock, limit, [&] { return done(lines_); });
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            std::string line(formatted.data(), formatted.size());
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            lines_.push_back(std::move(line));
            changed_.notify_all();
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
        std::condition_variable changed_;
    };

    struct Saved {
        std::shared_ptr<spdlog::logger> logger;
        std::vector<spdlog::sink_ptr> sinks;
        spdlog::level::level_enum level;
    };

    std::shared_ptr<Sink> sink_;
    std::vector<Saved> saved_;
};

}  // namespace quorvex::test
