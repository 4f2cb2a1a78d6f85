#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "mac_table/tcp_writers.hpp"
#include "support/async_run.hpp"

// A "device" on a real loopback TCP connection: the server's side of the
// connection is registered in tcp_writers, as the TCP gateway does, and the
// test reads what the server writes from the device's side.
namespace quorvex::test {

class LoopbackDevice {
public:
    // `small_buffers`: tiny socket buffers on both sides, so that a large
    // message stalls the connection's writer until the device reads.
    explicit LoopbackDevice(std::size_t queue_capacity = mac_table::kOutboundQueueMessages, bool small_buffers = false)
        : device_(device_io_), server_side_(std::make_shared<asio::ip::tcp::socket>(asio::make_strand(test_io()))) {
        namespace ip = asio::ip;
        ip::tcp::acceptor acceptor(device_io_, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
        device_.open(ip::tcp::v4());
        if (small_buffers) device_.set_option(asio::socket_base::receive_buffer_size(4096));
        device_.connect(acceptor.local_endpoint());
        acceptor.accept(*server_side_);
        if (small_buffers) server_side_->set_option(asio::socket_base::send_buffer_size(4096));
        peer_ = server_side_->remote_endpoint();
        writer = mac_table::register_tcp_writer(peer_, server_side_, queue_capacity);
    }
    ~LoopbackDevice() {
        mac_table::remove_tcp_writer(peer_, writer);
        boost::system::error_code ignored;
        device_.close(ignored);
    }
    LoopbackDevice(const LoopbackDevice&) = delete;
    LoopbackDevice& operator=(const LoopbackDevice&) = delete;

    // The device's address as the server sees it, and its text form.
    const mac_table::PeerAddress& peer() const { return peer_; }
    std::string peer_text() const { return peer_.address().to_string() + ":" + std::to_string(peer_.port()); }

    // Reads until `count` bytes came or `limit` passed; gives what came.
    std::vector<std::uint8_t> read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::vector<std::uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd descriptor{device_.native_handle(), POLLIN, 0};
            if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buffer[65536];
            const std::size_t want = std::min(sizeof buffer, count - out.size());
            const auto got = ::recv(device_.native_handle(), buffer, want, 0);
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }

    // Bytes the server's side has written that the device has not taken yet:
    // above zero once the connection's writer is busy with a message.
    std::size_t unsent_bytes() const {
        int queued = 0;
        if (::ioctl(server_side_->native_handle(), SIOCOUTQ, &queued) != 0) return 0;
        return static_cast<std::size_t>(queued);
    }

    // Whatever arrives within `quiet`: nothing is expected.
    std::vector<std::uint8_t> read_anything(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        return read(1, quiet);
    }

    // Where the connection's reads would run, and its writes do.
    asio::any_io_executor executor() const { return server_side_->get_executor(); }

    std::shared_ptr<mac_table::TcpWriter> writer;

private:
    asio::io_context device_io_;
    asio::ip::tcp::socket device_;
    std::shared_ptr<asio::ip::tcp::socket> server_side_;
    mac_table::PeerAddress peer_;
};

}  // namespace quorvex::test
