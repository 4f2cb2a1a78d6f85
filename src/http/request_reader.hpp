#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

// Turns the bytes of a connection into one request at a time, without any
// socket: the server feeds what it reads, the fuzzer feeds what it makes up.
// Every way a request can fail to read ends in a status of this reader; none
// ends in an exception.
namespace quorvex::http {

namespace bhttp = boost::beast::http;

class RequestReader {
public:
    enum class Status {
        need_more,        // every byte given was taken; the request is not complete
        head_done,        // the head is complete (the body may be judged now); feed on
        complete,         // the request is whole; bytes after it belong to the next one
        too_large,        // the body is over the limit: only the head is kept
        body_unreadable,  // the head is whole but the body does not read: refusal() says why
        bad_request       // the bytes are no request: the connection cannot go on
    };
    struct Step {
        std::size_t used = 0;
        Status status = Status::need_more;
    };

    // Bytes held for one incomplete line of the head or of a chunked body's
    // trailer: a longer line is refused before it is buffered further.
    static constexpr std::size_t kLineLimit = 64 * 1024;

    explicit RequestReader(std::size_t body_limit);

    // Takes bytes from the front of `bytes`. `head_done` is given once, when
    // the head completes; the caller then feeds on (the rest of the bytes,
    // or more when `used` was all of them).
    Step feed(std::string_view bytes);

    bool head_done() const { return parser_->is_header_done(); }
    // The body length the head announces, when it announces one.
    std::optional<std::uint64_t> content_length() const;
    const bhttp::request<bhttp::string_body>& head() const { return parser_->get(); }
    // The request once complete (or its head once too large); the reader is then spent.
    bhttp::request<bhttp::string_body> release() { return parser_->release(); }
    // The client will send no more. True when the head is whole, so that the
    // body it announced is unreadable (refusal() says why); a head cut short
    // is no request to answer.
    bool end_of_input();
    // Why the bytes were refused, or why the body did not read.
    std::string_view refusal() const { return refusal_; }

private:
    std::size_t body_limit_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    bool head_reported_ = false;
    std::string refusal_;
};

}  // namespace quorvex::http
