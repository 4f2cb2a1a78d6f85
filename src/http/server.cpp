#include "http/server.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <spdlog/spdlog.h>

#include "http/request_reader.hpp"
#include "http/routes.hpp"
#include "util/descriptors.hpp"
#include "util/log.hpp"

namespace quorvex::http {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto& logger = util::log::logger<"quorvex::http">;

// What a client has taken of the `written` bytes of an answer, as its socket
// sees them: those written less those still queued in it, unsent or
// unacknowledged. Bytes of an earlier write still queued make this start
// below zero; only its rise counts. Where the kernel does not tell, what
// fitted into the socket is all there is to go by.
std::int64_t taken_by_client(int descriptor, std::int64_t written) {
    int queued = 0;
    if (::ioctl(descriptor, SIOCOUTQ, &queued) != 0) return written;
    return written - queued;
}

// Pieces of a streamed body go out as HTTP/1.1 chunks; an HTTP/1.0 client
// gets them raw and the connection's end marks the body's end. A write that
// makes no progress for the stall limit shuts the socket: a reader that
// stopped reading must not hold its stream's data for ever.
//
// Built on the connection's strand, used from the stream's strand (an event
// stream may run on a runtime of its own): the writes and the stall watch
// both run there, so that only one thread acts on the socket while the
// stream runs. The connection's strand touches the socket again once the
// stream has ended.
//
// Room in the socket: left to itself, the kernel grows the send buffer of a
// client that reads nothing to megabytes, and its stream copies every new
// event into it. With thousands of such clients that is most of the server's
// work and its socket memory, and the clients that do read fall behind. So a
// stream starts with the bytes not yet on the wire bounded: the socket soon
// takes nothing more and the stream waits on it, costing nothing per event.
// A client that keeps up must not pay for that: one that has taken
// `room_after` bytes since the bound was set reads, and when its socket fills
// the bound is lifted, so that the kernel's own buffer rides out its pauses
// as before. A stream whose socket still holds bytes it held `idle_limit`
// ago has fallen behind: it is bounded again and has to show anew that its
// client reads. (Lost events alone do not bound it: a client that reads but
// fell behind in a burst needs the room most while it catches up.)
class SocketBodyWriter final : public BodyWriter {
public:
    SocketBodyWriter(tcp::socket& socket, bool chunked, const ServerLimits& limits)
        : socket_(socket),
          chunked_(chunked),
          stall_limit_(limits.stream_stall_timeout),
          unsent_bound_(limits.stream_socket_unsent),
          room_after_(limits.stream_socket_room_after),
          idle_limit_(limits.stream_socket_idle) {
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        bound_unsent();
    }
    SocketBodyWriter(const SocketBodyWriter&) = delete;
    SocketBodyWriter& operator=(const SocketBodyWriter&) = delete;

    asio::awaitable<bool> write(std::string piece) override {
        const std::array<asio::const_buffer, 1> buffers{asio::buffer(piece)};
        const Begun begun = begin_write(buffers);
        if (!begun.ok || begun.done) co_return begun.ok;
        auto rest = finish_write();  // `piece` lives in this frame until it is sent
        co_return co_await std::move(rest);
    }

    // A client that keeps up has room in its socket: the piece goes out at
    // once, gathered straight from the caller's buffers, with no trip through
    // the runtime's queue. Only what does not fit waits, in finish_write.
    Begun begin_write(std::span<const asio::const_buffer> buffers) override {
        if (failed_) return {.ok = false};
        std::size_t size = 0;
        for (const auto& buffer : buffers) size += buffer.size();
        if (size == 0) return {};  // an empty chunk would end the body
        pending_.clear();
        written_ = 0;
        std::size_t head = 0;
        if (chunked_) {
            const auto [end, ec] = std::to_chars(chunk_head_.data(), chunk_head_.data() + chunk_head_.size() - 2, size, 16);
            (void)ec;  // a size_t in hexadecimal always fits
            *end = '\r';
            *(end + 1) = '\n';
            head = static_cast<std::size_t>(end + 2 - chunk_head_.data());
            pending_.push_back(asio::buffer(chunk_head_.data(), head));
        }
        pending_.insert(pending_.end(), buffers.begin(), buffers.end());
        if (chunked_) pending_.push_back(asio::buffer(kChunkEnd));
        const std::size_t total = head + size + (chunked_ ? kChunkEnd.size() : 0);
        if (!bounded_) look_for_progress(true);
        written_ = send_now(0);
        if (written_ < total && !failed_ && earned_room()) {
            lift_bound();
            written_ += send_now(written_);
        }
        if (failed_) return {.ok = false};
        return {.ok = true, .done = written_ == total, .sent = std::min(size, written_ > head ? written_ - head : 0)};
    }

    // The rest of the piece begun, under the stall watch.
    asio::awaitable<bool> finish_write() override {
        using namespace asio::experimental::awaitable_operators;
        if (failed_) co_return false;
        boost::beast::buffers_suffix<std::vector<asio::const_buffer>> rest(pending_);
        rest.consume(written_);
        if (asio::buffer_size(rest) == 0) co_return true;
        Clock::time_point last_progress = Clock::now();
        const std::int64_t sent_before = socket_sent_;
        // Called before each write of the rest, once the socket has room
        // again: a client that reads may earn the room half way through a
        // large piece.
        auto progress = [this, &last_progress, sent_before](const boost::system::error_code& ec,
                                                            std::size_t transferred) -> std::size_t {
            last_progress = Clock::now();
            socket_sent_ = sent_before + static_cast<std::int64_t>(transferred);
            if (!bounded_) last_write_at_ = last_progress;
            if (transferred > 0 && earned_room()) lift_bound();
            return ec ? 0 : 1 << 20;
        };
        auto write = asio::async_write(socket_, rest, progress, kUseTuple);
        auto watch = stall_watch(last_progress);
        auto first = co_await (std::move(write) || std::move(watch));
        if (first.index() == 1) {
            failed_ = true;
            co_return false;
        }
        auto [ec, written] = std::get<0>(first);
        socket_sent_ = sent_before + static_cast<std::int64_t>(written);
        if (ec) failed_ = true;
        co_return !failed_;
    }

    // On the connection's strand, after the stream has ended.
    asio::awaitable<bool> finish() {
        if (failed_) co_return false;
        if (!chunked_) co_return true;
        const auto last = bhttp::make_chunk_last();
        auto [ec, written] = co_await asio::async_write(socket_, last, kUseTuple);
        co_return !ec;
    }

private:
    static constexpr std::string_view kChunkEnd = "\r\n";

    // Sends what the socket takes now of the pending buffers from byte
    // `from` on, gathered in as few system calls as the kernel allows (Asio's
    // own gathers 64 buffers at most); gives the bytes sent.
    std::size_t send_now(std::size_t from) {
        std::array<iovec, 256> iov{};
        std::size_t written = 0;
        std::size_t index = 0;
        std::size_t skip = from;
        while (index < pending_.size() && skip >= pending_[index].size()) skip -= pending_[index++].size();
        while (index < pending_.size()) {
            std::size_t count = 0;
            std::size_t batch = 0;
            for (; count < iov.size() && index + count < pending_.size(); ++count) {
                const auto& buffer = pending_[index + count];
                const std::size_t offset = count == 0 ? skip : 0;
                iov[count] = {const_cast<char*>(static_cast<const char*>(buffer.data())) + offset,
                              buffer.size() - offset};
                batch += buffer.size() - offset;
            }
            skip = 0;
            msghdr message{};
            message.msg_iov = iov.data();
            message.msg_iovlen = count;
            const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) failed_ = true;
                return written;
            }
            written += static_cast<std::size_t>(sent);
            socket_sent_ += sent;
            if (static_cast<std::size_t>(sent) < batch) return written;  // the socket is full
            index += count;
        }
        return written;
    }

    // Completes once the write has made no progress for the stall limit, and
    // shuts the socket then: the write fails, the client's side sees the end,
    // and the connection closes the socket once the stream is over. (Shut,
    // not closed, here: the connection's strand may still be reading it.)
    // A socket without its bound is also looked at while the write waits.
    asio::awaitable<void> stall_watch(const Clock::time_point& last_progress) {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        for (;;) {
            auto deadline = last_progress + stall_limit_;
            if (!bounded_) deadline = std::min(deadline, next_look_);
            timer.expires_at(deadline);
            auto [ec] = co_await timer.async_wait(kUseTuple);
            if (ec) co_return;  // the write ended first
            if (!bounded_) look_for_progress(false);
            if (Clock::now() - last_progress >= stall_limit_) break;
        }
        logger().warn("closing an event stream whose client took nothing for {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(stall_limit_).count());
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }

    // (The answer's head is not in socket_sent_: only the rise matters.)
    std::int64_t taken() const { return taken_by_client(socket_.native_handle(), socket_sent_); }

    void bound_unsent() {
        if (unsent_bound_ == 0) return;
        if (!bounded_) set_unsent_bound(static_cast<int>(std::min<std::size_t>(unsent_bound_, INT_MAX)));
        bounded_ = true;
        taken_when_bounded_ = taken();
    }

    bool earned_room() const {
        return bounded_ && room_after_ > 0 && taken() - taken_when_bounded_ >= static_cast<std::int64_t>(room_after_);
    }

    // 0 stands for the system's default: no bound of the socket's own.
    void lift_bound() {
        set_unsent_bound(0);
        bounded_ = false;
        look_sent_ = socket_sent_;
        last_write_at_ = Clock::now();
        next_look_ = last_write_at_ + idle_limit_;
    }

    // Whether the bytes that have been in the socket for an idle limit or
    // more have left it: when nothing was written for that long, all it
    // holds; else those it held at the last look, an idle limit or more ago.
    // A socket that still holds them is bounded again. A client that keeps
    // up empties its socket far sooner. Looked at with writes (`writing`)
    // and while a write waits (a write's time is when bytes last went into
    // the socket); the socket is asked at most once an idle limit while
    // writes follow each other closely.
    void look_for_progress(bool writing) {
        const auto now = Clock::now();
        const bool quiet = writing && now - last_write_at_ >= idle_limit_;
        if (writing) last_write_at_ = now;
        if (now < next_look_ && !quiet) return;
        const std::int64_t old_bytes = quiet ? socket_sent_ : look_sent_;
        if (taken() < old_bytes) {
            bound_unsent();
            return;
        }
        look_sent_ = socket_sent_;
        next_look_ = now + idle_limit_;
    }

    void set_unsent_bound(int bytes) {
        ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
    }

    tcp::socket& socket_;
    bool chunked_;
    std::chrono::milliseconds stall_limit_;
    std::size_t unsent_bound_;
    std::size_t room_after_;
    std::chrono::milliseconds idle_limit_;
    bool bounded_ = false;
    std::int64_t taken_when_bounded_ = 0;
    // While the socket is not bounded: what it had taken in at the last
    // look, when the next look is due, and when bytes last went into it.
    std::int64_t look_sent_ = 0;
    Clock::time_point next_look_ = Clock::time_point::max();
    Clock::time_point last_write_at_;
    std::int64_t socket_sent_ = 0;  // bytes of the body the socket took
    bool failed_ = false;
    // The piece begun: its chunk head, the caller's buffers, the chunk's end.
    std::array<char, 2 * sizeof(std::size_t) + 2> chunk_head_{};
    std::vector<asio::const_buffer> pending_;
    std::size_t written_ = 0;  // bytes of `pending_` sent
};

bool expects_continue(const bhttp::request<bhttp::string_body>& head) {
    const auto expect = head.find(bhttp::field::expect);
    if (expect == head.end()) return false;
    std::string value(expect->value());
    for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value == "100-continue";
}

void split_target(Request& request) {
    const std::string_view target = request.message.target();
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    request.has_query = question != std::string_view::npos;
    if (request.has_query) request.query = std::string(target.substr(question + 1));
}

constexpr std::size_t kReadChunk = 16 * 1024;

// Reads what the socket has into `buffer`, waiting until `deadline` at most
// (then the error is timed_out).
asio::awaitable<boost::system::error_code> read_more(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                                     Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket.get_executor(), deadline);
    const auto space = buffer.prepare(kReadChunk);
    auto read = socket.async_read_some(space, kUseTuple);
    auto expired = timer.async_wait(kUseTuple);
    auto first = co_await (std::move(read) || std::move(expired));
    if (first.index() == 1) co_return asio::error::timed_out;
    auto [ec, n] = std::get<0>(first);
    buffer.commit(n);
    co_return ec;
}

// Reads from the client while its request is answered. Ends when the client
// closes or resets the connection; bytes of pipelined requests are kept for
// later, up to a bound, past which it only waits.
asio::awaitable<void> watch_client(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
    while (buffer.size() < RequestReader::kLineLimit) {
        const auto space = buffer.prepare(kReadChunk);
        auto [ec, n] = co_await socket.async_read_some(space, kUseTuple);
        buffer.commit(n);
        if (ec) co_return;
    }
    // Only the end of the answer ends this wait, and then nobody looks at it.
    asio::steady_timer forever(socket.get_executor(), Clock::time_point::max());
    co_await forever.async_wait(kUseTuple);
}

// What a client did while its request was handled.
enum class ClientState {
    present,
    sent_all,  // an end of file: the client sends no more (a half-close, or a close) but may still read
    gone       // a reset or another error: nobody reads the answer
};

// Reads from the client while its request is handled, keeping the bytes of
// pipelined requests for later, up to a bound, past which it only waits. It
// notes in `state` how the client's side ended, and ends itself only for a
// client gone for good when `stop_when_gone`: that cancels the request.
asio::awaitable<void> follow_client(tcp::socket& socket, boost::beast::flat_buffer& buffer, ClientState& state,
                                    bool stop_when_gone) {
    while (buffer.size() < RequestReader::kLineLimit) {
        const auto space = buffer.prepare(kReadChunk);
        auto [ec, n] = co_await socket.async_read_some(space, kUseTuple);
        buffer.commit(n);
        if (!ec) continue;
        if (ec == asio::error::operation_aborted) co_return;  // the answer came first
        state = ec == asio::error::eof ? ClientState::sent_all : ClientState::gone;
        if (state == ClientState::gone && stop_when_gone) co_return;
        break;
    }
    // Only the end of the answer ends this wait, and then nobody looks at it.
    asio::steady_timer forever(socket.get_executor(), Clock::time_point::max());
    co_await forever.async_wait(kUseTuple);
}

// Once its body is read, a request that writes (stores, announces, locates,
// publishes) runs to its end even when its client is gone: stopping it half
// way would leave a value stored and never announced, or positions without
// their connection records. A read has nothing to keep and stops.
bool runs_to_its_end(Method method) { return method != Method::get && method != Method::head; }

// What a client has taken of an answer, as the socket sees it: the bytes
// written less those still in the socket's queue, unsent or unacknowledged.
// Counting only the bytes that fit into the socket is not enough: the kernel
// grows a connection's send buffer while nobody reads it, so writes would go
// on fitting bytes and a client that takes nothing could hold its answer for
// twice the stall limit or more.
class Delivery {
public:
    explicit Delivery(tcp::socket& socket) : descriptor_(socket.native_handle()), taken_(taken_now()) {}

    void wrote(std::size_t bytes) { written_ += static_cast<std::int64_t>(bytes); }

    // True when the client took bytes since the last look; the stall is then counted from now.
    bool advanced() {
        const std::int64_t taken = taken_now();
        if (taken <= taken_) return false;
        taken_ = taken;
        last_progress_ = Clock::now();
        return true;
    }

    Clock::time_point last_progress() const { return last_progress_; }

private:
    std::int64_t taken_now() const { return taken_by_client(descriptor_, written_); }

    int descriptor_;
    std::int64_t written_ = 0;
    std::int64_t taken_;
    Clock::time_point last_progress_ = Clock::now();
};

// Sends all of `buffers`. What the socket takes at once goes out directly;
// for the rest the client must read, and when it takes nothing for
// `stall_limit` the connection is reset: a client that stopped reading must
// not hold its connection, and the answer queued for it, for ever. False when
// the connection cannot go on. The socket is non-blocking.
template <class Buffers>
asio::awaitable<bool> send_all(tcp::socket& socket, const Buffers& buffers, std::chrono::milliseconds stall_limit) {
    using namespace asio::experimental::awaitable_operators;
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    Delivery delivery(socket);
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        boost::system::error_code ec;
        const std::size_t written = socket.write_some(rest, ec);
        rest.consume(written);
        delivery.wrote(written);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
        if (asio::buffer_size(rest) == 0) co_return true;
        // Looked at every 32nd of the limit: progress is stamped when seen,
        // so the bytes a client took just after a write must not be seen only
        // when the limit is up, which would grant it a second limit.
        timer.expires_at(std::min(delivery.last_progress() + stall_limit, Clock::now() + stall_limit / 32));
        auto room = socket.async_wait(tcp::socket::wait_write, kUseTuple);
        auto expired = timer.async_wait(kUseTuple);
        auto first = co_await (std::move(room) || std::move(expired));
        if (first.index() == 1) {
            // The socket is ready again only once much of its queue drained:
            // a client that reads slowly but on has taken some bytes meanwhile.
            if (delivery.advanced() || Clock::now() < delivery.last_progress() + stall_limit) continue;
            logger().debug("closing a connection whose client took nothing of its answer for {} ms",
                           stall_limit.count());
            boost::system::error_code ignored;
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            co_return false;
        }
        const auto [wait_ec] = std::get<0>(first);
        if (wait_ec) co_return false;
        delivery.advanced();
    }
}

// Sends the message's head, and its body unless `head_only`, as Beast's
// serializer lays them out, under the stall limit of send_all.
asio::awaitable<bool> send_message(tcp::socket& socket, bhttp::response<bhttp::string_body>& message, bool head_only,
                                   std::chrono::milliseconds stall_limit) {
    bhttp::response_serializer<bhttp::string_body> serializer(message);
    serializer.split(head_only);
    std::vector<asio::const_buffer> pieces;
    while (!(head_only ? serializer.is_header_done() : serializer.is_done())) {
        boost::system::error_code ec;
        pieces.clear();
        serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            for (const asio::const_buffer piece : boost::beast::buffers_range_ref(buffers)) pieces.push_back(piece);
        });
        if (ec) co_return false;
        auto sending = send_all(socket, pieces, stall_limit);
        const bool sent = co_await std::move(sending);
        if (!sent) co_return false;
        serializer.consume(asio::buffer_size(pieces));
    }
    co_return true;
}

// Writes one answer; false when the connection cannot go on.
asio::awaitable<bool> write_answer(tcp::socket& socket, boost::beast::flat_buffer& buffer, Response& response,
                                   unsigned version, bool head_only, bool keep_alive, const ServerLimits& limits) {
    using namespace asio::experimental::awaitable_operators;
    auto& message = response.message;
    message.version(version);
    if (response.stream) {
        const bool chunked = version >= 11;
        // The body runs until the stream ends; an HTTP/1.0 client can only see its end as the close.
        message.keep_alive(keep_alive && chunked);
        message.chunked(chunked);
        message.body().clear();
        bhttp::response_serializer<bhttp::string_body> serializer(message);
        auto [ec, written] = co_await bhttp::async_write_header(socket, serializer, kUseTuple);
        if (ec) co_return false;
        if (head_only) co_return message.keep_alive();
        SocketBodyWriter writer(socket, chunked, limits);
        // A client that goes away ends its stream at once, not at the next write.
        auto streamed = co_await (response.stream(writer) || watch_client(socket, buffer));
        if (streamed.index() == 1) co_return false;
        const bool finished = co_await writer.finish();
        co_return finished&& message.keep_alive();
    }
    message.keep_alive(keep_alive);
    const auto stall_limit = limits.answer_stall_timeout;
    if (response.shared_body) {
        message.body().clear();
        message.content_length(response.shared_body->size());
        auto head = send_message(socket, message, true, stall_limit);
        const bool head_sent = co_await std::move(head);
        if (!head_sent || head_only) co_return head_sent && keep_alive;
        const std::array<asio::const_buffer, 1> body{asio::buffer(*response.shared_body)};
        auto sending = send_all(socket, body, stall_limit);
        const bool sent = co_await std::move(sending);
        co_return sent && keep_alive;
    }
    message.prepare_payload();
    auto sending = send_message(socket, message, head_only, stall_limit);
    const bool sent = co_await std::move(sending);
    co_return sent && keep_alive;
}

// After refusing a body that is still arriving: closing at once would make the
// kernel answer the unread bytes with a reset, which can destroy the refusal
// before the client reads it. So the sending side is shut, and what the client
// still sends is read and dropped for a bounded time and amount.
asio::awaitable<void> linger(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    constexpr std::size_t kLingerBytes = 4 * kBodyLimit;
    constexpr auto kLingerTime = std::chrono::seconds(2);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(socket.get_executor(), kLingerTime);
    std::array<char, 16384> sink;
    const auto space = asio::buffer(sink);
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
        auto read = socket.async_read_some(space, kUseTuple);
        auto expired = timer.async_wait(kUseTuple);
        auto first = co_await (std::move(read) || std::move(expired));
        if (first.index() == 1) break;
        auto [ec, n] = std::get<0>(first);
        if (ec) break;
        dropped += n;
    }
}

// The answer to bytes that are no request: the connection ends after it.
Response bad_request_answer() {
    Response response = empty_answer(bhttp::status::bad_request);
    apply_cors(response);
    return response;
}

enum class Received { request, too_large, body_unreadable, refused, ended };

// Reads one request into `reader`. `first`: the connection's first request,
// whose head must arrive within the head limit of the connection's start.
// `sent_all`: the client's end of file was read; it is set here when this
// read meets it, and nothing more is read after it.
asio::awaitable<Received> read_request(tcp::socket& socket, boost::beast::flat_buffer& buffer, RequestReader& reader,
                                       const ServerLimits& limits, bool first, Clock::time_point started,
                                       bool& sent_all) {
    if (buffer.size() == 0) {
        if (sent_all) co_return Received::ended;
        const auto wait_until = first ? started + limits.head_timeout : Clock::now() + limits.idle_timeout;
        auto waited = read_more(socket, buffer, wait_until);
        const auto ec = co_await std::move(waited);
        if (ec) {
            if (ec == asio::error::timed_out) logger().debug("closing a connection without a request in time");
            co_return Received::ended;
        }
    }
    const auto head_deadline = first ? started + limits.head_timeout : Clock::now() + limits.head_timeout;
    for (;;) {
        const auto data = buffer.data();
        const auto step = reader.feed(std::string_view(static_cast<const char*>(data.data()), data.size()));
        buffer.consume(step.used);
        switch (step.status) {
            case RequestReader::Status::complete:
                co_return Received::request;
            case RequestReader::Status::too_large:
                co_return Received::too_large;
            case RequestReader::Status::body_unreadable:
                co_return Received::body_unreadable;
            case RequestReader::Status::bad_request:
                logger().debug("refusing a request that does not read: {}", reader.refusal());
                co_return Received::refused;
            case RequestReader::Status::head_done:
                if (expects_continue(reader.head())) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    const std::array<asio::const_buffer, 1> bytes{asio::buffer(kContinue)};
                    auto sending = send_all(socket, bytes, limits.answer_stall_timeout);
                    const bool sent = co_await std::move(sending);
                    if (!sent) co_return Received::ended;
                }
                continue;
            case RequestReader::Status::need_more:
                break;
        }
        // A request cut short by the client's end: a whole head is answered
        // (its body did not read), a part of one is not.
        if (sent_all) co_return reader.end_of_input() ? Received::body_unreadable : Received::ended;
        const auto deadline = reader.head_done() ? Clock::now() + limits.body_timeout : head_deadline;
        auto more = read_more(socket, buffer, deadline);
        const auto ec = co_await std::move(more);
        if (ec == asio::error::eof) {
            sent_all = true;
            continue;
        }
        if (ec) {
            if (ec == asio::error::timed_out) {
                logger().debug("closing a connection whose request {} in time",
                                reader.head_done() ? "body made no progress" : "head did not arrive");
            }
            co_return Received::ended;
        }
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       std::shared_ptr<const Services> services) {
    using namespace asio::experimental::awaitable_operators;
    const auto started = Clock::now();
    const ServerLimits& limits = services->limits;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Answers are written straight from this task while the socket has room (send_all).
    socket.non_blocking(true, ignored);
    boost::beast::flat_buffer buffer;
    bool sent_all = false;
    // What an exception leaves to answer: 400 while a request is read, 500
    // while it is handled, nothing once its answer has begun.
    enum class Phase { reading, handling, writing } phase = Phase::reading;
    std::optional<bhttp::status> failure_answer;
    try {
        for (bool first = true;; first = false) {
            RequestReader reader(kBodyLimit);
            auto read = read_request(socket, buffer, reader, limits, first, started, sent_all);
            const Received received = co_await std::move(read);
            if (received == Received::ended) break;
            if (received == Received::refused) {
                failure_answer = bhttp::status::bad_request;
                break;
            }
            const bool too_large = received == Received::too_large;
            const bool unreadable = received == Received::body_unreadable;

            Request request;
            request.message = reader.release();
            request.body_too_large = too_large;
            if (unreadable) request.body_unreadable = std::string(reader.refusal());
            request.services = services.get();
            if (too_large || unreadable) request.message.body().clear();
            split_target(request);

            // A client's end of file is no reason to stop: a client may
            // half-close once it has sent its request and still read the
            // answer. Only a client gone for good cancels a read.
            phase = Phase::handling;
            std::optional<Response> response;
            if (sent_all) {
                auto answering = answer(*router, request);
                response = co_await std::move(answering);
            } else {
                ClientState client = ClientState::present;
                auto answering = answer(*router, request);
                auto following = follow_client(socket, buffer, client, !runs_to_its_end(request.method()));
                auto answered = co_await (std::move(answering) || std::move(following));
                if (answered.index() == 1) break;
                // A write that ran to its end for a client that is gone: nobody to answer.
                if (client == ClientState::gone) break;
                sent_all = client == ClientState::sent_all;
                response = std::move(std::get<0>(answered));
            }
            // What is left of a refused body is still on the wire: the connection cannot carry another request.
            const bool keep_alive = request.message.keep_alive() && !too_large && !unreadable;
            phase = Phase::writing;
            const bool go_on = co_await write_answer(socket, buffer, *response, request.message.version(),
                                                     request.method() == Method::head, keep_alive, limits);
            if (!go_on) {
                if (too_large || unreadable) co_await linger(socket);
                break;
            }
            phase = Phase::reading;
        }
    } catch (const std::exception& error) {
        // One connection's fault is that connection's end, never the server's.
        logger().warn("closing a connection after an error: {}", error.what());
        if (phase == Phase::reading) failure_answer = bhttp::status::bad_request;
        if (phase == Phase::handling) failure_answer = bhttp::status::internal_server_error;
    }
    if (failure_answer) {
        Response response = bad_request_answer();
        response.message.result(*failure_answer);
        response.message.keep_alive(false);
        response.message.prepare_payload();
        auto sending = send_message(socket, response.message, false, limits.answer_stall_timeout);
        co_await std::move(sending);
    }
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// A lasting shortage (descriptors, buffers) makes accept fail at once again;
// a pause keeps the loop from spinning until some are released.
bool is_resource_shortage(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

util::Error bind_error(const boost::system::error_code& ec) { return util::make_error(ec.message()); }

asio::awaitable<void> serve_counted(tcp::socket socket, std::shared_ptr<const Router> router,
                                    std::shared_ptr<const Services> services, [[maybe_unused]] util::Counted counted) {
    auto serving = serve_connection(std::move(socket), std::move(router), std::move(services));
    co_await std::move(serving);
}

}  // namespace

std::size_t connection_cap(const ServerLimits& limits) {
    if (limits.max_connections > 0) return limits.max_connections;
    return util::connections_within(util::descriptor_limit(), kDescriptorReserve);
}

Response cors_preflight_answer() {
    Response response = empty_answer(bhttp::status::ok);
    response.message.set(bhttp::field::access_control_allow_methods, "*");
    response.message.set(bhttp::field::access_control_allow_headers, "*");
    return response;
}

void apply_cors(Response& response) {
    auto& message = response.message;
    message.set(bhttp::field::access_control_allow_origin, "*");
    message.insert(bhttp::field::vary, kCorsVary);
}

asio::awaitable<Response> answer(const Router& router, Request& request) {
    if (request.method() == Method::options) {
        Response preflight = cors_preflight_answer();
        apply_cors(preflight);
        co_return preflight;
    }
    Response response = co_await router.dispatch(request);
    apply_cors(response);
    co_return response;
}

asio::awaitable<util::Result<HttpListener>> bind_http_listener(std::string address) {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;

    // An IP address and port as they stand ("0.0.0.0:7200", "[::1]:7200").
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return util::make_error("invalid socket address");
    std::string host = address.substr(0, colon);
    const std::string port_text = address.substr(colon + 1);
    const auto port = parse_port(port_text);
    if (!port) co_return util::make_error("invalid port value");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    boost::system::error_code parse_ec;
    const auto ip = asio::ip::make_address(host, parse_ec);
    if (!parse_ec) {
        endpoints.emplace_back(ip, *port);
    } else {
        tcp::resolver resolver(executor);
        auto [resolve_ec, results] = co_await resolver.async_resolve(host, port_text, kUseTuple);
        if (resolve_ec) co_return util::make_error(resolve_ec.message());
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return util::make_error("could not resolve to any address");

    boost::system::error_code last_ec;
    for (const auto& endpoint : endpoints) {
        auto acceptor = std::make_unique<tcp::acceptor>(executor);
        boost::system::error_code ec;
        acceptor->open(endpoint.protocol(), ec);
        // A restarted server may bind over connections of its predecessor that are still closing.
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(tcp::socket::max_listen_connections, ec);
        if (!ec) co_return HttpListener{std::move(acceptor)};
        last_ec = ec;
    }
    co_return bind_error(last_ec);
}

asio::awaitable<util::Result<void>> serve(HttpListener listener, std::shared_ptr<const Router> router,
                                          std::shared_ptr<const Services> services,
                                          std::shared_ptr<util::ConnectionBudget> budget) {
    auto& acceptor = *listener.acceptor;
    const auto executor = acceptor.get_executor();
    const std::size_t cap = connection_cap(services->limits);
    if (!budget) budget = std::make_shared<util::ConnectionBudget>(cap);
    auto live = std::make_shared<std::atomic<std::size_t>>(0);
    bool full_reported = false;
    for (;;) {
        // Each connection's task runs on a strand of its own over the shared runtime.
        auto strand = asio::make_strand(executor);
        auto [ec, socket] = co_await acceptor.async_accept(strand, kUseTuple);
        if (ec) {
            if (!acceptor.is_open()) co_return util::make_error(ec.message());
            logger().debug("accept error: {}", ec.message());
            if (is_resource_shortage(ec)) {
                asio::steady_timer pause(executor, std::chrono::seconds(1));
                co_await pause.async_wait(kUseTuple);
            }
            continue;
        }
        // Full: the connection is closed at once, so that the descriptors
        // left serve the connections already open and the stores.
        std::optional<util::Counted> place = live->load() < cap ? budget->take(live) : std::nullopt;
        if (!place) {
            if (!full_reported) {
                if (live->load() >= cap) {
                    logger().warn("{} connections open: new connections are closed until some end", cap);
                } else {
                    logger().warn("{} device and HTTP connections open: new connections are closed until some end",
                                  budget->places());
                }
                full_reported = true;
            }
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        full_reported = false;
        asio::co_spawn(strand, serve_counted(std::move(socket), router, services, std::move(*place)),
                       [](std::exception_ptr error) {
                           // serve_connection catches what a connection throws; this is the last net.
                           if (!error) return;
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               logger().warn("connection task ended by an error: {}", e.what());
                           } catch (...) {
                               logger().warn("connection task ended by an error");
                           }
                       });
    }
}

asio::awaitable<util::Result<void>> run_http_server(std::string port_text, std::shared_ptr<const Router> router,
                                                    std::shared_ptr<const Services> services,
                                                    std::shared_ptr<util::ConnectionBudget> budget) {
    const std::string address = "0.0.0.0:" + port_text;
    auto bind = bind_http_listener(address);
    auto listener = co_await std::move(bind);
    if (!listener) co_return std::move(listener).error();
    logger().info("HTTP Server listening on {}", address);
    auto serving = serve(std::move(*listener), std::move(router), std::move(services), std::move(budget));
    co_return co_await std::move(serving);
}

asio::awaitable<util::Result<void>> start_http_server(redis::Store store, std::string port_text,
                                                      asio::any_io_executor stream_executor,
                                                      std::shared_ptr<util::ConnectionBudget> budget) {
    raise_descriptor_limit();
    auto router = std::make_shared<const Router>(build_routes());
    auto services = std::make_shared<Services>();
    services->store = [store] { return store; };
    services->stream_executor = std::move(stream_executor);
    auto run = run_http_server(std::move(port_text), std::move(router), std::move(services), std::move(budget));
    co_return co_await std::move(run);
}

}  // namespace quorvex::http
