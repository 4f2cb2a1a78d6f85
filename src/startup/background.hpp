#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace quorvex::startup {

// The executor on which fire-and-forget tasks (send_event and the like) are
// spawned. The Runtime sets it when it is built; tests set their own
// io_context's executor.
void set_background_executor(boost::asio::any_io_executor executor);

// Using it before it is set is a programming error (std::logic_error).
boost::asio::any_io_executor background_executor();

}  // namespace quorvex::startup
