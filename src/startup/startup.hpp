#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "util/result.hpp"

namespace quorvex::startup {

// The asynchronous runtime every task of the server runs on: one io_context
// run by a pool of worker threads, a smaller one of its own for the event
// streams, whose rounds of writes would otherwise queue ahead of the requests
// and the store's replies, and the lanes (util/lane.hpp) the device
// connections live on, each an io_context run by one thread. The thread that
// builds it is not one of them; it runs the start-up sequence and blocks in it.
class Runtime {
public:
    // Throws std::system_error when a thread cannot be started.
    explicit Runtime(unsigned worker_threads, unsigned stream_threads = 1, unsigned lanes = 0);
    // Shuts down: the workers stop, and work that is still pending is dropped unrun.
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return context_; }
    boost::asio::io_context& streams() { return streams_; }
    std::vector<boost::asio::any_io_executor> lanes() const;

private:
    void shut_down();

    // Destroyed last: tasks of the other contexts may hold a lane's sockets
    // (the listener's next connection) until their own context goes.
    std::vector<std::unique_ptr<boost::asio::io_context>> lanes_;
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
    boost::asio::io_context streams_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_streams_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_lanes_;
    std::vector<std::thread> workers_;
};

// CPUs the process may run on, at least 1.
unsigned available_cpus();

// Workers of the main runtime, and lanes: one per CPU available to the process.
unsigned worker_count();

// Threads of the event streams' runtime: about three eighths of the available
// CPUs (3 of 8). A round writes every waiting stream, and one write with the
// client's side of the loopback costs about 20 µs here: fewer threads stretch a
// round of a thousand streams past the wake interval, more add wake-ups and
// take cores from the requests and the clients.
unsigned stream_worker_count();

// The server start-up, from installing logging on. It ends with success once
// its last step has ended, or with the error that stopped it.
util::Result<void> start_server(Runtime& runtime);

// The process: builds the runtime, reads the command line and either decodes
// the frame given with --parse or starts the server. Returns the exit status.
int run(int argc, char** argv);

}  // namespace quorvex::startup
