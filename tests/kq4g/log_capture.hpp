#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "util/log.hpp"

namespace quorvex::test {

// Routes the debug lines of one log target into memory for the life of the
// object, then puts the logger back as it was.
class LogCapture {
public:
    explicit LogCapture(std::string_view target)
        : logger_(util::log::get(target)), saved_sinks_(logger_->sinks()), saved_level_(logger_->level()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out_);
        sink->set_pattern("%v");
        logger_->sinks() = {sink};
        logger_->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        logger_->sinks() = saved_sinks_;
        logger_->set_level(saved_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_;
    std::vector<spdlog::sink_ptr> saved_sinks_;
    spdlog::level::level_enum saved_level_;
};

}  // namespace quorvex::test
