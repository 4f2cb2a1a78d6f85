#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quorvex::util {

// The executor beneath a strand, or the executor itself when it is none.
// Work started from a connection's strand that serves more than that
// connection (reads shared by many requests, sends, the roads of several
// devices) goes there, so it neither queues behind the connection's own work
// nor runs one piece at a time.
inline boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& executor) {
    namespace asio = boost::asio;
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return strand->get_inner_executor();
    }
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

}  // namespace quorvex::util
