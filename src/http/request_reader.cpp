#include "http/request_reader.hpp"

#include <exception>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace quorvex::http {

RequestReader::RequestReader(std::size_t body_limit) : body_limit_(body_limit) {
    parser_.emplace();
    // The head's announced length is judged by the caller once the head is
    // complete; a chunked body is cut at the limit while read.
    parser_->body_limit(boost::none);
    // Not eager yet: the parser stops at the head's end, before any body byte.
    parser_->eager(false);
}

std::optional<std::uint64_t> RequestReader::content_length() const {
    const auto length = parser_->content_length();
    if (!length) return std::nullopt;
    return *length;
}

RequestReader::Step RequestReader::feed(std::string_view bytes) {
    Step step;
    while (step.used < bytes.size()) {
        const auto rest = boost::asio::const_buffer(bytes.data() + step.used, bytes.size() - step.used);
        boost::system::error_code ec;
        std::size_t used = 0;
        try {
            used = parser_->put(rest, ec);
        } catch (const std::exception& error) {
            // Beast throws, for one, on a trailer field of 64 KiB or more.
            refusal_ = error.what();
            step.status = parser_->is_header_done() ? Status::body_unreadable : Status::bad_request;
            return step;
        }
        step.used += used;
        if (ec == bhttp::error::body_limit) {
            step.status = Status::too_large;
            return step;
        }
        if (ec && ec != bhttp::error::need_more) {
            refusal_ = ec.message();
            step.status = parser_->is_header_done() ? Status::body_unreadable : Status::bad_request;
            return step;
        }
        if (parser_->is_header_done() && !head_reported_) {
            head_reported_ = true;
            const auto length = parser_->content_length();
            if (length && *length > body_limit_) {
                step.status = Status::too_large;
                return step;
            }
            parser_->body_limit(body_limit_);
            parser_->eager(true);
            step.status = parser_->is_done() ? Status::complete : Status::head_done;
            return step;
        }
        if (parser_->is_done()) {
            step.status = Status::complete;
            return step;
        }
        if (ec == bhttp::error::need_more) {
            // The parser waits for the end of a line: what it left is part of
            // it. A line longer than the limit is no line a client needs.
            if (bytes.size() - step.used > kLineLimit) {
                refusal_ = "line too long";
                step.status = parser_->is_header_done() ? Status::body_unreadable : Status::bad_request;
            }
            return step;
        }
        if (used == 0) break;
    }
    return step;
}

bool RequestReader::end_of_input() {
    if (!parser_->is_header_done()) return false;
    boost::system::error_code ec;
    parser_->put_eof(ec);
    refusal_ = ec ? ec.message() : "end of stream before the body's end";
    return true;
}

}  // namespace quorvex::http
