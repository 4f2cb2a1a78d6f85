/*
 * Speaks ClickHouse's HTTP interface over a small pool of keep-alive TCP connections.
 * HttpConnections hands out a live idle Connection or dials a new one. round_trip sends one
 * complete request, reads the reply and gives the connection back when the server allows
 * keep-alive. A RawInsert owns its connection for the whole chunked INSERT body and returns it
 * only after end() reads an OK reply. set_url must run before any request, because each request
 * method first checks that the pool exists, and the pool is shared by shared_ptr between client
 * copies and open inserts.
 */
#include "db/clickhouse_client.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "util/text.hpp"

namespace quorvex::db {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Set afresh before every connect, write and read; when it passes, beast's tcp_stream cancels the
// pending operation, which then fails with a timeout error.
constexpr auto kIoTimeout = std::chrono::seconds(60);
// Servers close idle keep-alive connections after a few seconds (ClickHouse's
// shortest default is 3 s); a connection idle for longer is not worth the risk
// of a request racing the server's close.
constexpr auto kIdleLimit = std::chrono::seconds(2);
// release drops connections beyond this count instead of pooling them, so at most 16 sockets wait
// idle at once.
constexpr std::size_t kMaxIdle = 16;
// Rows gather into chunks of about this size before they go on the wire.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// Replies of statements and inserts are short texts; selects may be large.
constexpr std::uint64_t kShortReplyLimit = std::uint64_t{16} << 20;
// Used as the response parser's body limit: 1 GiB for selects, 16 MiB for other replies; a larger
// body fails the read rather than growing the string.
constexpr std::uint64_t kSelectReplyLimit = std::uint64_t{1} << 30;

// Makes each co_await yield a tuple of (error_code, values...) instead of throwing, so every
// failure below is an explicit check on the returned code.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// The predicate is true for every byte outside the unreserved set (letters, digits, '-', '.', '_',
// '~'), so a space, '&' or '=' inside a parameter such as the INSERT statement cannot split the
// query string.
std::string url_encode(std::string_view text) {
    return util::percent_encode(text, [](unsigned char c) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        return !unreserved;
    });
}

// Lets a server message that ends in a newline come out as a single line of error text.
std::string trim_end(std::string text) { return std::string(util::trim_end(text, "\n\r ")); }

// The server's own exception text for a failed request.
util::Error reply_error(const http::response<http::string_body>& reply) {
    // Falls back to the status line when the body is empty or only whitespace, for example "HTTP
    // status 502 Bad Gateway".
    std::string text = trim_end(reply.body());
    if (text.empty()) {
        text = "HTTP status " + std::to_string(reply.result_int()) + " " + std::string(reply.reason());
    }
    return util::Error{std::move(text)};
}

// The errors that mean the server closed or reset the socket; open_insert retries a reused
// connection only on these, so any other header-write failure is reported at once.
bool closed_by_peer(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

}  // namespace

namespace detail {

// One TCP stream plus its read buffer. The buffer can keep bytes read past a reply, which is why
// release refuses a connection whose buffer is not empty. Only release sets idle_since and reused.
struct Connection {
    explicit Connection(const asio::any_io_executor& executor) : stream(executor) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::chrono::steady_clock::time_point idle_since{};
    bool reused = false;
};

// Keep-alive connections to one server, shared by the copies of a client.
class HttpConnections {
public:
    // host_ and port_ are resolved again for each new connection; host_header_ serves only as the
    // Host header and in connect error text.
    HttpConnections(asio::any_io_executor executor, std::string host, std::string port, std::string host_header)
        : executor_(std::move(executor)),
          host_(std::move(host)),
          port_(std::move(port)),
          host_header_(std::move(host_header)) {}

    const std::string& host_header() const { return host_header_; }

    // Prefers a live idle connection; otherwise it resolves and connects under kIoTimeout, trying
    // the resolved endpoints in turn. A new connection has reused false, so callers never retry
    // its failures.
    asio::awaitable<util::Result<std::unique_ptr<Connection>>> acquire() {
        if (auto idle = take_idle()) co_return std::move(idle);
        tcp::resolver resolver(executor_);
        auto [resolve_error, endpoints] = co_await resolver.async_resolve(host_, port_, as_result);
        if (resolve_error) co_return util::Error{"resolve " + host_ + ": " + resolve_error.message()};
        auto connection = std::make_unique<Connection>(executor_);
        connection->stream.expires_after(kIoTimeout);
        auto [connect_error, endpoint] = co_await connection->stream.async_connect(endpoints, as_result);
        if (connect_error) co_return util::Error{"connect " + host_header_ + ": " + connect_error.message()};
        // Disables Nagle's algorithm so small request heads and chunks go out at once instead of
        // waiting for an acknowledgement.
        connection->stream.socket().set_option(tcp::no_delay(true));
        co_return std::move(connection);
    }

    // Stamps the idle time and marks the connection reused. When 16 are already idle, the
    // unique_ptr goes out of scope and the socket closes.
    void release(std::unique_ptr<Connection> connection) {
        if (connection->buffer.size() != 0) return;  // a reply we did not read: not reusable
        connection->idle_since = std::chrono::steady_clock::now();
        connection->reused = true;
        std::lock_guard lock(mutex_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
    }

private:
    // Pops from the back, so the most recently released connection is tried first. Each candidate
    // that is too old or closed is destroyed on the spot; for example, one idle for 2.5 s is
    // discarded against the 2 s limit, and the next is checked.
    std::unique_ptr<Connection> take_idle() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        while (!idle_.empty()) {
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            if (now - connection->idle_since < kIdleLimit && still_open(*connection)) return connection;
        }
        return nullptr;
    }

    // An idle connection that the server has closed shows as readable with
    // nothing to read; one with unexpected bytes waiting is no use either.
    static bool still_open(Connection& connection) {
        char byte;
        // MSG_PEEK leaves any byte in the socket, and MSG_DONTWAIT keeps the call from blocking.
        // Only EAGAIN or EWOULDBLOCK, meaning nothing to read and no close, counts as open; a
        // return of 0 (orderly close) or 1 (stray bytes) fails the check.
        const auto n =
            ::recv(connection.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    asio::any_io_executor executor_;
    std::string host_;
    std::string port_;
    std::string host_header_;
    // Guards idle_ only; resolving, connecting and all socket I/O happen outside the lock.
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace detail

namespace {

// Holds references, so it must not outlive the client strings it is built from; each use here is a
// temporary inside one call.
struct Credentials {
    const std::string& user;
    const std::string& password;
};

template <class Body>
void set_headers(http::request<Body>& request, const std::string& host, const Credentials& credentials) {
    request.set(http::field::host, host);
    request.set(http::field::user_agent, "quorvex");
    // An empty user or password leaves its header out entirely rather than sending an empty value.
    if (!credentials.user.empty()) request.set("X-ClickHouse-User", credentials.user);
    if (!credentials.password.empty()) request.set("X-ClickHouse-Key", credentials.password);
    // Asks the server to keep the connection open so that release can pool it afterwards.
    request.keep_alive(true);
}

// Only non-empty parameters are added; the first gets '?' and later ones '&', and keys are not
// encoded. For example, database "db" with default_format "RowBinary" gives
// "/?database=db&default_format=RowBinary", and with no database just
// "/?default_format=RowBinary".
std::string target(std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
    std::string out = "/";
    for (const auto& [key, value] : params) {
        if (value.empty()) continue;
        out.push_back(out.size() == 1 ? '?' : '&');
        out.append(key);
        out.push_back('=');
        out.append(url_encode(value));
    }
    return out;
}

// Reads one whole response under a fresh deadline. bytes_read reports what the read consumed even
// when it fails, so a caller can tell whether the server sent anything at all.
asio::awaitable<util::Result<http::response<http::string_body>>> read_reply(detail::Connection& connection,
                                                                            std::uint64_t body_limit,
                                                                            std::size_t& bytes_read) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    connection.stream.expires_after(kIoTimeout);
    auto [ec, n] = co_await http::async_read(connection.stream, connection.buffer, parser, as_result);
    bytes_read = n;
    if (ec) co_return util::Error{"receive: " + ec.message()};
    co_return parser.release();
}

// One request with its whole body; a pooled connection that turns out closed
// before the server read anything is replaced once.
asio::awaitable<util::Result<std::string>> round_trip(detail::HttpConnections& connections,
                                                      http::request<http::string_body> request,
                                                      std::uint64_t body_limit) {
    // Sets Content-Length from the body once, before the loop, so a retry sends the identical
    // request.
    request.prepare_payload();
    for (int attempt = 0;; ++attempt) {
        auto connection = co_await connections.acquire();
        if (!connection) co_return std::move(connection).error();
        auto& conn = **connection;
        // Only the first attempt on a pooled connection may retry. The replacement from acquire
        // may itself be pooled but gets no second retry, and a new connection's failure is
        // reported at once.
        const bool may_retry = conn.reused && attempt == 0;

        conn.stream.expires_after(kIoTimeout);
        auto [write_error, written] = co_await http::async_write(conn.stream, request, as_result);
        if (write_error) {
            if (may_retry) continue;
            co_return util::Error{"send: " + write_error.message()};
        }
        std::size_t bytes_read = 0;
        auto reply = co_await read_reply(conn, body_limit, bytes_read);
        if (!reply) {
            // Retries only when the read got no bytes and left none buffered, the sign of a pooled
            // socket the server had already closed; any partial reply is reported instead.
            if (may_retry && bytes_read == 0 && conn.buffer.size() == 0) continue;
            co_return std::move(reply).error();
        }
        // The keep-alive check comes before the status check, so an error reply still returns its
        // connection to the pool. A failed or non-keep-alive exchange closes the socket when the
        // unique_ptr leaves scope.
        if (reply->keep_alive()) connections.release(std::move(*connection));
        if (reply->result() != http::status::ok) co_return reply_error(*reply);
        co_return std::move(reply->body());
    }
}

}  // namespace

// ---- inserts -------------------------------------------------------------------------------------------------------

RawInsert::RawInsert(std::shared_ptr<detail::HttpConnections> connections,
                     std::unique_ptr<detail::Connection> connection)
    : connections_(std::move(connections)), connection_(std::move(connection)) {
    // Room for one chunk plus slack, since write sends only once pending_ reaches kChunkBytes and
    // the last row appended may push it past.
    pending_.reserve(kChunkBytes + 4096);
}

RawInsert::RawInsert(RawInsert&&) noexcept = default;
RawInsert& RawInsert::operator=(RawInsert&&) noexcept = default;
RawInsert::~RawInsert() = default;

// Holds rows back until pending_ reaches 1 MiB, then sends them all as one HTTP chunk. For
// example, with 300 rows of 4 KiB, the 256th row brings pending_ to exactly 1 MiB and that chunk
// goes out; the other 44 wait for a later write or end().
asio::awaitable<util::Result<void>> RawInsert::write() {
    // Discarding rows after a failure keeps pending_ from growing without bound while the caller
    // keeps writing.
    if (!failure_.empty()) {
        pending_.clear();
        co_return util::Result<void>{};
    }
    if (pending_.size() < kChunkBytes) co_return util::Result<void>{};
    co_return co_await send_pending();
}

// An empty buffer sends nothing, because a zero-length chunk would be the last-chunk marker that
// ends the body. The buffer is cleared whether or not the write worked; the failure text is kept
// for end().
asio::awaitable<util::Result<void>> RawInsert::send_pending() {
    if (pending_.empty()) co_return util::Result<void>{};
    connection_->stream.expires_after(kIoTimeout);
    auto [ec, n] = co_await asio::async_write(connection_->stream, http::make_chunk(asio::buffer(pending_)), as_result);
    pending_.clear();
    if (ec) {
        failure_ = "send: " + ec.message();
        co_return util::Error{failure_};
    }
    co_return util::Result<void>{};
}

// Sends the remaining rows and the last-chunk marker, then reads the reply even after a failed
// send, since the server may have answered early. The connection is moved out once the reply is
// read, so a later end() fails with "insert already ended".
asio::awaitable<util::Result<void>> RawInsert::end() {
    if (!connection_) co_return util::Error{"insert already ended"};
    if (failure_.empty()) {
        if (auto sent = co_await send_pending(); !sent) co_return sent;
        connection_->stream.expires_after(kIoTimeout);
        auto [ec, n] = co_await asio::async_write(connection_->stream, http::make_chunk_last(), as_result);
        if (ec) failure_ = "send: " + ec.message();
    }
    std::size_t bytes_read = 0;
    auto reply = co_await read_reply(*connection_, kShortReplyLimit, bytes_read);
    auto connection_done = std::move(connection_);
    if (!reply) {
        // A server that refuses an insert may answer and close before it has
        // read the rows; its answer says more than the broken send.
        co_return util::Error{failure_.empty() ? reply.error().message : failure_};
    }
    // An error status wins over a local send failure, because the server's text explains why the
    // insert was refused.
    if (reply->result() != http::status::ok) co_return reply_error(*reply);
    // A 200 reply after a failed send is still reported as the send failure, and that connection
    // is not pooled.
    if (!failure_.empty()) co_return util::Error{failure_};
    if (reply->keep_alive()) connections_->release(std::move(connection_done));
    co_return util::Result<void>{};
}

// ---- client --------------------------------------------------------------------------------------------------------

ClickHouseClient::ClickHouseClient(asio::any_io_executor executor) : executor_(std::move(executor)) {}

util::Result<void> ClickHouseClient::set_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return util::make_error("invalid ClickHouse URL: " + parsed.error().message());
    if (parsed->scheme() != "http") return util::make_error("ClickHouse URL scheme must be http");
    std::string host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                           : std::string(parsed->host());
    if (host.empty()) return util::make_error("ClickHouse URL has no host");
    std::string port = parsed->port().empty() ? "80" : std::string(parsed->port());
    std::string host_header = std::string(parsed->encoded_host());
    if (!parsed->port().empty()) host_header += ":" + port;
    connections_ =
        std::make_shared<detail::HttpConnections>(executor_, std::move(host), std::move(port), std::move(host_header));
    return {};
}

// Replaces every "?fields" in a left-to-right scan, so substituted text is never scanned again.
// For example, "SELECT ?fields FROM t" with "a, b" gives "SELECT a, b FROM t"; text without the
// placeholder comes back unchanged.
std::string ClickHouseClient::with_fields(std::string_view sql, const std::string& fields) {
    static constexpr std::string_view placeholder = "?fields";
    std::string out;
    out.reserve(sql.size() + fields.size());
    while (true) {
        const auto at = sql.find(placeholder);
        out.append(sql.substr(0, at));
        if (at == std::string_view::npos) break;
        out.append(fields);
        sql.remove_prefix(at + placeholder.size());
    }
    return out;
}

// Sends the SQL as the POST body. The reply is read up to 16 MiB and then dropped; only a non-200
// status or a transport error reaches the caller.
asio::awaitable<util::Result<void>> ClickHouseClient::execute(std::string_view sql) const {
    if (!connections_) co_return util::Error{"no ClickHouse URL set"};
    http::request<http::string_body> request{http::verb::post, target({{"database", database_}}), 11};
    set_headers(request, connections_->host_header(), {user_, password_});
    request.set(http::field::content_type, "text/plain; charset=UTF-8");
    request.body() = std::string(sql);
    auto reply = co_await round_trip(*connections_, std::move(request), kShortReplyLimit);
    if (!reply) co_return std::move(reply).error();
    co_return util::Result<void>{};
}

// The default_format parameter asks for the result as RowBinary; the raw body is returned as is
// for the caller to decode.
asio::awaitable<util::Result<std::string>> ClickHouseClient::fetch_rowbinary(std::string sql) const {
    if (!connections_) co_return util::Error{"no ClickHouse URL set"};
    http::request<http::string_body> request{http::verb::post,
                                             target({{"database", database_}, {"default_format", "RowBinary"}}), 11};
    set_headers(request, connections_->host_header(), {user_, password_});
    request.set(http::field::content_type, "text/plain; charset=UTF-8");
    request.body() = std::move(sql);
    co_return co_await round_trip(*connections_, std::move(request), kSelectReplyLimit);
}

// Puts the statement in the query parameter because the body carries the rows, and writes only the
// chunked request head. A reused connection whose head write fails with a peer close is replaced
// once.
asio::awaitable<util::Result<RawInsert>> ClickHouseClient::open_insert(std::string statement) const {
    if (!connections_) co_return util::Error{"no ClickHouse URL set"};
    http::request<http::empty_body> request{http::verb::post, target({{"database", database_}, {"query", statement}}),
                                            11};
    set_headers(request, connections_->host_header(), {user_, password_});
    request.set(http::field::content_type, "application/octet-stream");
    request.chunked(true);
    for (int attempt = 0;; ++attempt) {
        auto connection = co_await connections_->acquire();
        if (!connection) co_return std::move(connection).error();
        const bool may_retry = (*connection)->reused && attempt == 0;
        // Built again on every attempt so that a retry writes the header from the start.
        http::request_serializer<http::empty_body> serializer{request};
        (*connection)->stream.expires_after(kIoTimeout);
        auto [ec, n] = co_await http::async_write_header((*connection)->stream, serializer, as_result);
        if (ec) {
            if (may_retry && closed_by_peer(ec)) continue;
            co_return util::Error{"send: " + ec.message()};
        }
        co_return RawInsert(connections_, std::move(*connection));
    }
}

}  // namespace quorvex::db
