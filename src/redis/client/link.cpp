#include "redis/client/link.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "redis/client/push_queue.hpp"
#include "redis/client/timeouts.hpp"
#include "redis/client/waitable.hpp"
#include "util/log.hpp"

namespace quorvex::redis {

// Commands on their way: written as one piece, answered by `replies_left`
// replies, or (a subscription) by as many confirmations as it names channels.
struct LinkRequest : Waitable {
    std::string payload;
    std::size_t replies_left = 0;
    std::size_t confirmations_left = 0;
    std::vector<Reply> replies;
    std::optional<util::Error> failure;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Strand only, once written. Since when the peer owes this command an
    // answer: its writing, or the last reply before it, whichever came later.
    std::chrono::steady_clock::time_point owed_since{};
    // Failed to its caller at its deadline while its reply was on the way: the
    // reply is still read, in its turn, and dropped.
    bool lapsed = false;
};

namespace {

constexpr std::size_t kInitialInput = 16 * 1024;
constexpr std::size_t kMinRead = 4 * 1024;
constexpr std::size_t kKeptInput = 1024 * 1024;  // a larger buffer is given back once drained

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto& log = util::log::logger<"quorvex::redis">;

bool is_subscription_confirmation(const Reply& reply) {
    if (reply.elements.empty() || !reply.elements.front().is_string()) return false;
    std::string kind = reply.elements.front().text;
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
    return kind == "subscribe" || kind == "psubscribe" || kind == "ssubscribe";
}

std::string read_error_text(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return "connection closed by the server";
    return ec.message();
}

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// What the operator has been told about each Redis peer, shared by every link
// of the process: a cause of waiting once at ERROR (not once per attempt or per
// link), a lost link once at WARN, and its return once at INFO.
class PeerReports {
public:
    void failed(const std::string& peer, const std::string& cause) {
        std::lock_guard lock(mutex_);
        Report& report = reports_[peer];
        // Causes that take turns (a refusal, then a reset) are each told once.
        if (!report.causes.insert(cause).second) return;
        log().error("Cannot connect to Redis at {}: {}; retrying", peer, cause);
    }
    void lost(const std::string& peer, const std::string& why) {
        std::lock_guard lock(mutex_);
        Report& report = reports_[peer];
        if (report.lost || !report.causes.empty()) return;
        report.lost = true;
        log().warn("Lost the connection to Redis at {}: {}; reconnecting", peer, why);
    }
    void connected(const std::string& peer) {
        std::lock_guard lock(mutex_);
        const auto found = reports_.find(peer);
        if (found == reports_.end()) return;
        if (found->second.lost || !found->second.causes.empty()) log().info("Connected to Redis at {} again", peer);
        reports_.erase(found);
    }

private:
    struct Report {
        std::set<std::string> causes;
        bool lost = false;
    };
    std::mutex mutex_;
    std::map<std::string, Report> reports_;
};

PeerReports& peer_reports() {
    static PeerReports* const reports = new PeerReports();  // outlives every link
    return *reports;
}

// Keep-alive probes after 5 s of silence, every 2 s, three of them: a peer
// that vanished without closing is noticed within about 11 s even on an idle link.
void set_keep_alive(asio::generic::stream_protocol::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = socket.native_handle();
    const int idle = 5;
    const int interval = 2;
    const int probes = 3;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Attempts asked for by waiting commands come at most this often.
constexpr Millis kDemandedRetry{1000};

std::string timed_out_text(Millis limit) {
    return "Redis command timed out: no reply within " + std::to_string(limit.count()) + " ms";
}

}  // namespace

bool command_info_lists_command(const Reply& reply) {
    return reply.type == ReplyType::array && reply.elements.size() == 1 && reply.elements.front().is_aggregate();
}

std::shared_ptr<Link> Link::start(asio::any_io_executor executor, LinkOptions options) {
    std::shared_ptr<Link> link(new Link(std::move(executor), std::move(options)));
    // Posted, never run inline: the caller may hold a lock that the link's
    // first steps need (a cluster choosing the node to subscribe on).
    asio::post(link->strand_, [link] {
        asio::co_spawn(
            link->strand_, [link]() -> asio::awaitable<void> { co_await link->run(); }, asio::detached);
        if (link->options_.command_timeout.count() > 0 || link->options_.ping_interval.count() > 0) {
            // Holds the link only weakly: a link nobody uses any more goes away.
            std::weak_ptr<Link> weak = link;
            asio::co_spawn(
                link->strand_,
                [weak]() -> asio::awaitable<void> {
                    if (auto self = weak.lock()) co_await self->watch();
                },
                asio::detached);
        }
    });
    return link;
}

Link::Link(asio::any_io_executor executor, LinkOptions options)
    : strand_(asio::make_strand(executor)),
      options_(std::move(options)),
      socket_(strand_),
      resolver_(strand_),
      retry_timer_(strand_),
      wake_timer_(strand_),
      watch_timer_(strand_),
      initial_peer_(options_.endpoint.name()),
      input_(kInitialInput),
      first_connection_(std::make_shared<LinkRequest>()) {}

Link::~Link() = default;

asio::awaitable<util::Result<void>> Link::connected() {
    const bool fired = co_await first_connection_->wait();
    if (!fired) throw_aborted();
    if (first_connection_->failure) co_return *first_connection_->failure;
    co_return util::Result<void>();
}

asio::awaitable<util::Result<std::vector<Reply>>> Link::execute(std::string payload, std::size_t count) {
    auto request = std::make_shared<LinkRequest>();
    request->payload = std::move(payload);
    request->replies_left = count;
    request->replies.reserve(count);
    submit(request);
    const bool fired = co_await request->wait();
    if (!fired) throw_aborted();
    if (request->failure) co_return std::move(*request->failure);
    co_return std::move(request->replies);
}

asio::awaitable<util::Result<void>> Link::subscribe(std::vector<std::string> channels) {
    if (options_.protocol != Protocol::resp3) co_return util::Error{"subscriptions need a connection using RESP3"};
    if (!options_.pushes) co_return util::Error{"subscriptions need a connection with a push queue"};
    if (channels.empty()) co_return util::Result<void>();
    Command command{"SUBSCRIBE"};
    command.insert(command.end(), channels.begin(), channels.end());
    auto request = std::make_shared<LinkRequest>();
    request->payload = encode_command(command);
    request->confirmations_left = channels.size();
    submit(request);
    const bool fired = co_await request->wait();
    if (!fired) throw_aborted();
    if (request->failure) co_return std::move(*request->failure);
    if (!request->replies.empty()) {
        const Reply& refusal = request->replies.front();
        co_return util::Error{refusal.is_error() ? refusal.text : describe_reply(refusal)};
    }
    if (options_.renew_subscriptions) {
        std::lock_guard lock(mutex_);
        for (auto& channel : channels) {
            if (std::find(subscriptions_.begin(), subscriptions_.end(), channel) == subscriptions_.end()) {
                subscriptions_.push_back(std::move(channel));
            }
        }
    }
    co_return util::Result<void>();
}

void Link::shutdown() {
    if (stopping_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->resolver_.cancel();
        self->socket_.close(ignored);
        self->retry_timer_.cancel();
        self->wake_timer_.cancel();
        self->watch_timer_.cancel();
        self->close_for_good("connection closed");
    });
}

bool Link::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void Link::submit(const std::shared_ptr<LinkRequest>& request) {
    if (options_.command_timeout.count() > 0) {
        request->deadline = std::chrono::steady_clock::now() + options_.command_timeout;
    }
    std::unique_lock lock(mutex_);
    if (closed_) {
        request->failure = util::Error{closed_reason_};
        lock.unlock();
        request->fire();
        return;
    }
    pending_.push_back(request);
    const bool post = !wake_posted_;
    wake_posted_ = true;
    lock.unlock();
    // The writer takes everything queued by the time it runs: one wake-up per batch.
    if (post) asio::post(strand_, [self = shared_from_this()] { self->wake_timer_.cancel(); });
    if (between_attempts_.load(std::memory_order_relaxed)) {
        // A command is waiting for the link: the next attempt comes now, or a
        // second after the last one, not at the end of a long wait.
        asio::post(strand_, [self = shared_from_this()] {
            if (!self->between_attempts_ || self->hurried_) return;
            if (self->retry_timer_.expiry() <= self->last_failure_ + kDemandedRetry) return;
            self->hurried_ = true;
            self->retry_timer_.cancel();
        });
    }
}

asio::awaitable<void> Link::run() {
    std::string reason = "connection closed";
    try {
        co_await run_links();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    close_for_good(reason);
}

asio::awaitable<void> Link::run_links() {
    using namespace asio::experimental::awaitable_operators;
    std::uint64_t failures = 0;
    while (!stopping_) {
        const Endpoint endpoint = options_.reconnect == Reconnect::rotate && options_.next_endpoint
                                      ? options_.next_endpoint()
                                      : options_.endpoint;
        peer_ = endpoint.name();
        stalled_.clear();
        attempt_started_ = std::chrono::steady_clock::now();
        auto attempt = co_await connect_once(endpoint);
        attempt_started_ = {};
        if (stopping_) co_return;
        if (!attempt && !stalled_.empty()) attempt = util::Error{stalled_};
        if (!attempt) {
            boost::system::error_code ignored;
            socket_.close(ignored);
            if (options_.reconnect == Reconnect::never) {
                close_for_good(attempt.error().message);
                co_return;
            }
            ++failures;
            const Millis wait = next_wait(failures);
            peer_reports().failed(peer_, attempt.error().message);
            log().debug("Connecting to Redis at {} failed: {}; next attempt in {} ms", peer_, attempt.error().message,
                         wait.count());
            retry_timer_.expires_after(wait);
            last_failure_ = std::chrono::steady_clock::now();
            between_attempts_ = true;
            co_await retry_timer_.async_wait(kUseTuple);
            if (hurried_ && !stopping_) {
                retry_timer_.expires_at(last_failure_ + kDemandedRetry);
                co_await retry_timer_.async_wait(kUseTuple);
            }
            hurried_ = false;
            between_attempts_ = false;
            continue;
        }
        failures = 0;
        if (!connected_once_) {
            connected_once_ = true;
            first_connection_->fire();
        }
        log().debug("Connected to Redis at {}", peer_);
        peer_reports().connected(peer_);
        connected_ = true;
        last_ping_ = std::chrono::steady_clock::now();

        auto ended = co_await (read_loop() || write_loop());
        connected_ = false;
        std::string why = std::visit([](std::string& text) { return std::move(text); }, ended);
        if (!stalled_.empty()) why = stalled_;
        boost::system::error_code ignored;
        socket_.close(ignored);
        reset_input();
        fail_in_flight(why);
        if (options_.pushes) {
            // The reader of the queue learns that messages may have been missed meanwhile.
            Reply notice;
            notice.type = ReplyType::push;
            Reply kind;
            kind.type = ReplyType::simple_string;
            kind.text = "disconnected";
            notice.elements.push_back(std::move(kind));
            options_.pushes->push(std::move(notice));
        }
        if (stopping_) co_return;
        if (options_.reconnect == Reconnect::never) {
            close_for_good(why);
            co_return;
        }
        peer_reports().lost(peer_, why);
        log().debug("Redis connection to {} lost: {}; reconnecting", peer_, why);
    }
}

Millis Link::next_wait(std::uint64_t failures) const {
    switch (options_.reconnect) {
    case Reconnect::forever:
        return std::min(with_jitter(reconnect_base_wait(failures, options_.reconnect_factor), random_unit()),
                        kLongestWait);
    case Reconnect::rotate: return cluster_retry_wait(options_.rotate_waits, failures, random_unit());
    case Reconnect::never: break;
    }
    return Millis(0);
}

asio::awaitable<util::Result<void>> Link::connect_once(Endpoint endpoint) {
    boost::system::error_code ec;
    socket_.close(ec);
    reset_input();
    if (endpoint.is_unix()) {
        asio::local::stream_protocol::endpoint local;
        try {
            local = asio::local::stream_protocol::endpoint(endpoint.socket_path);
        } catch (const std::exception& e) {
            co_return util::Error{e.what()};
        }
        auto [connect_ec] = co_await socket_.async_connect(local, kUseTuple);
        if (connect_ec) co_return util::Error{connect_ec.message()};
    } else {
        const std::string service = std::to_string(endpoint.port);
        auto [resolve_ec, results] = co_await resolver_.async_resolve(endpoint.host, service, kUseTuple);
        if (resolve_ec) co_return util::Error{resolve_ec.message()};
        boost::system::error_code last = asio::error::host_not_found;
        bool connected = false;
        for (const auto& entry : results) {
            socket_.close(ec);
            const asio::generic::stream_protocol::endpoint address(entry.endpoint());
            auto [connect_ec] = co_await socket_.async_connect(address, kUseTuple);
            if (stopping_) co_return util::Error{"connection closed"};
            if (!connect_ec) {
                connected = true;
                break;
            }
            last = connect_ec;
        }
        if (!connected) co_return util::Error{last.message()};
        socket_.set_option(asio::ip::tcp::no_delay(true), ec);
        set_keep_alive(socket_);
    }
    // The writer tries each batch at once and must not block when the buffer is full.
    socket_.non_blocking(true, ec);
    if (ec) co_return util::Error{ec.message()};
    co_return co_await handshake();
}

asio::awaitable<util::Result<void>> Link::handshake() {
    enum class Step { hello, auth, select, hexpire };
    std::string out;
    std::vector<Step> steps;
    const Auth& auth = options_.auth;
    if (options_.protocol == Protocol::resp3) {
        Command hello{"HELLO", "3"};
        if (auth.password) {
            hello.insert(hello.end(), {"AUTH", auth.username.value_or("default"), *auth.password});
        }
        encode_command(out, hello);
        steps.push_back(Step::hello);
    } else if (auth.password) {
        Command command{"AUTH"};
        if (auth.username) command.push_back(*auth.username);
        command.push_back(*auth.password);
        encode_command(out, command);
        steps.push_back(Step::auth);
    }
    if (options_.db != 0) {
        encode_command(out, {"SELECT", std::to_string(options_.db)});
        steps.push_back(Step::select);
    }
    if (options_.detect_hexpire) {
        encode_command(out, {"COMMAND", "INFO", "HEXPIRE"});
        steps.push_back(Step::hexpire);
    }
    std::vector<std::string> renewed;
    if (options_.renew_subscriptions) {
        std::lock_guard lock(mutex_);
        renewed = subscriptions_;
    }
    if (!renewed.empty()) {
        Command subscribe{"SUBSCRIBE"};
        subscribe.insert(subscribe.end(), renewed.begin(), renewed.end());
        encode_command(out, subscribe);
    }
    if (out.empty()) co_return util::Result<void>();

    const auto request = asio::buffer(out);
    auto [write_ec, written] = co_await asio::async_write(socket_, request, kUseTuple);
    if (write_ec) co_return util::Error{write_ec.message()};

    for (const Step step : steps) {
        Reply reply;
        for (;;) {
            auto next = co_await read_reply();
            if (!next) co_return std::move(next).error();
            if (next->type != ReplyType::push) {
                reply = std::move(*next);
                break;
            }
            if (options_.pushes) options_.pushes->push(std::move(*next));
        }
        if (step == Step::hexpire) {
            hexpire_ = !reply.is_error() && command_info_lists_command(reply);
            continue;
        }
        if (reply.is_error()) {
            static constexpr const char* names[] = {"HELLO", "AUTH", "SELECT"};
            co_return util::Error{std::string(names[static_cast<int>(step)]) + " failed: " + reply.text};
        }
    }

    std::size_t confirmations = renewed.size();
    while (confirmations > 0) {
        auto next = co_await read_reply();
        if (!next) co_return std::move(next).error();
        if (next->type != ReplyType::push) {
            log().warn("Redis at {} refused to renew the subscriptions: {}", peer_, describe_reply(*next));
            break;
        }
        if (is_subscription_confirmation(*next)) --confirmations;
        if (options_.pushes) options_.pushes->push(std::move(*next));
    }
    co_return util::Result<void>();
}

asio::awaitable<void> Link::watch() {
    // The watch wakes when the earliest command deadline falls due, so that a
    // caller learns of the lapse then and not up to a tick later; and at least
    // a few times per limit for the connection attempt and the pings. A
    // command sent meanwhile has a deadline a whole limit away, past the wake.
    Millis tick = options_.command_timeout.count() > 0 ? options_.command_timeout / 8 : options_.ping_interval;
    if (options_.ping_interval.count() > 0) tick = std::min(tick, options_.ping_interval);
    tick = std::clamp(tick, Millis(5), Millis(500));
    while (!stopping_) {
        auto wake = std::chrono::steady_clock::now() + tick;
        if (!in_flight_.empty() && options_.command_timeout.count() > 0) {
            // The oldest command written is the one whose silence counts.
            wake = std::min(wake, in_flight_.front()->owed_since + options_.command_timeout);
            for (const auto& request : in_flight_) {
                if (!request->lapsed) wake = std::min(wake, request->deadline);
            }
        }
        {
            std::lock_guard lock(mutex_);
            for (const auto& request : pending_) wake = std::min(wake, request->deadline);
        }
        watch_timer_.expires_at(wake);
        co_await watch_timer_.async_wait(kUseTuple);
        if (stopping_ || closed()) co_return;
        check_deadlines();
    }
}

void Link::check_deadlines() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<LinkRequest>> expired;
    {
        std::lock_guard lock(mutex_);
        const auto late = std::stable_partition(pending_.begin(), pending_.end(),
                                                [&](const auto& request) { return request->deadline > now; });
        expired.assign(std::make_move_iterator(late), std::make_move_iterator(pending_.end()));
        pending_.erase(late, pending_.end());
    }
    std::size_t timed_out = 0;
    for (auto& request : expired) {
        request->failure = util::Error{timed_out_text(options_.command_timeout)};
        request->fire();
        ++timed_out;
    }
    // A written command past its deadline fails alone: it may have waited in
    // the queue for most of it, and a late reply says nothing of the link.
    for (auto& request : in_flight_) {
        if (request->lapsed || request->deadline > now) continue;
        request->lapsed = true;
        request->failure = util::Error{timed_out_text(options_.command_timeout)};
        request->fire();
        ++timed_out;
    }
    report_command_timeouts(target(), timed_out_text(options_.command_timeout), timed_out);
    const Millis limit = options_.command_timeout;
    boost::system::error_code ignored;
    if (connected_ && limit.count() > 0 && !in_flight_.empty() && now - in_flight_.front()->owed_since >= limit &&
        stalled_.empty()) {
        // The peer has owed the oldest command its answer for a whole limit
        // (replies come in order): it stopped answering. The link is rebuilt,
        // and what was written on it fails.
        stalled_ = "no reply within " + std::to_string(limit.count()) + " ms";
        socket_.close(ignored);
        return;
    }
    if (!connected_ && limit.count() > 0 && attempt_started_ != std::chrono::steady_clock::time_point{} &&
        now - attempt_started_ >= limit && stalled_.empty()) {
        stalled_ = "no answer within " + std::to_string(limit.count()) + " ms";
        resolver_.cancel();
        socket_.close(ignored);
        return;
    }
    if (connected_ && options_.ping_interval.count() > 0 && now - last_ping_ >= options_.ping_interval) {
        last_ping_ = now;
        auto ping = std::make_shared<LinkRequest>();
        ping->payload = encode_command({"PING"});
        ping->replies_left = 1;
        submit(ping);
    }
}

void Link::reset_input() {
    parser_.reset();
    input_begin_ = input_end_ = 0;
    if (input_.size() > kKeptInput) std::vector<char>(kInitialInput).swap(input_);
}

void Link::make_room() {
    if (input_begin_ == input_end_) {
        input_begin_ = input_end_ = 0;
        if (input_.size() > kKeptInput) std::vector<char>(kInitialInput).swap(input_);
    }
    if (input_.size() - input_end_ >= kMinRead) return;
    if (input_begin_ > 0) {
        std::memmove(input_.data(), input_.data() + input_begin_, input_end_ - input_begin_);
        input_end_ -= input_begin_;
        input_begin_ = 0;
    }
    // A long reply grows the buffer; the decoder's limits bound how far.
    if (input_.size() - input_end_ < kMinRead) input_.resize(input_.size() * 2);
}

asio::awaitable<util::Result<Reply>> Link::read_reply() {
    for (;;) {
        if (input_begin_ < input_end_) {
            const auto step = parser_.feed(std::string_view(input_.data() + input_begin_, input_end_ - input_begin_));
            input_begin_ += step.consumed;
            if (step.status == Parser::Status::complete) co_return parser_.take();
            if (step.status == Parser::Status::error) co_return util::Error{parser_.error()};
        }
        make_room();
        const auto space = asio::buffer(input_.data() + input_end_, input_.size() - input_end_);
        auto [ec, n] = co_await socket_.async_read_some(space, kUseTuple);
        if (ec) co_return util::Error{read_error_text(ec)};
        input_end_ += n;
    }
}

asio::awaitable<std::string> Link::read_loop() {
    for (;;) {
        while (input_begin_ < input_end_) {
            const auto step = parser_.feed(std::string_view(input_.data() + input_begin_, input_end_ - input_begin_));
            input_begin_ += step.consumed;
            if (step.status == Parser::Status::incomplete) break;
            if (step.status == Parser::Status::error) co_return parser_.error();
            if (!dispatch(parser_.take())) co_return "a reply came with no command waiting for it";
        }
        make_room();
        const auto space = asio::buffer(input_.data() + input_end_, input_.size() - input_end_);
        auto [ec, n] = co_await socket_.async_read_some(space, kUseTuple);
        if (ec) co_return read_error_text(ec);
        input_end_ += n;
    }
}

asio::awaitable<std::string> Link::write_loop() {
    std::vector<std::shared_ptr<LinkRequest>> batch;
    for (;;) {
        batch.clear();
        {
            std::lock_guard lock(mutex_);
            batch.swap(pending_);
            wake_posted_ = false;
        }
        if (batch.empty()) {
            wake_timer_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_timer_.async_wait(kUseTuple);
            if (stopping_) co_return std::string("connection closed");
            continue;
        }
        output_.clear();
        const auto now = std::chrono::steady_clock::now();
        for (auto& request : batch) {
            // A caller that gave up before its command went out costs nothing.
            if (request->abandoned()) continue;
            output_ += request->payload;
            request->owed_since = now;
            in_flight_.push_back(std::move(request));
        }
        if (output_.empty()) continue;
        // Most batches fit the socket's send buffer at once: written here, they
        // cost no trip through the reactor; what does not fit goes the usual way.
        boost::system::error_code ec;
        const std::size_t at_once = socket_.write_some(asio::buffer(output_), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec.message();
        if (at_once == output_.size()) continue;
        const auto rest = asio::buffer(output_) + at_once;
        auto [write_ec, n] = co_await asio::async_write(socket_, rest, kUseTuple);
        if (write_ec) co_return write_ec.message();
    }
}

bool Link::dispatch(Reply reply) {
    if (reply.type == ReplyType::push) {
        if (!in_flight_.empty() && in_flight_.front()->confirmations_left > 0 && is_subscription_confirmation(reply)) {
            LinkRequest& front = *in_flight_.front();
            front.owed_since = std::chrono::steady_clock::now();
            if (--front.confirmations_left == 0 && front.replies_left == 0) complete_front();
        }
        if (options_.pushes) options_.pushes->push(std::move(reply));
        return true;
    }
    if (in_flight_.empty()) return false;
    LinkRequest& front = *in_flight_.front();
    front.owed_since = std::chrono::steady_clock::now();
    // The caller of a lapsed command has its failure already: the reply only
    // keeps the pipeline in step.
    if (front.confirmations_left > 0) {
        // A subscription refused: its one reply is the refusal.
        front.confirmations_left = 0;
        if (!front.lapsed) front.replies.push_back(std::move(reply));
        complete_front();
        return true;
    }
    if (!front.lapsed) front.replies.push_back(std::move(reply));
    if (--front.replies_left == 0) complete_front();
    return true;
}

void Link::complete_front() {
    auto request = std::move(in_flight_.front());
    in_flight_.pop_front();
    // The next command's answer could not come before this one's.
    if (!in_flight_.empty()) in_flight_.front()->owed_since = std::chrono::steady_clock::now();
    if (request->lapsed) return;
    request->fire();
    report_command_answered(target());
}

void Link::fail_in_flight(const std::string& why) {
    auto failed = std::move(in_flight_);
    in_flight_.clear();
    const auto now = std::chrono::steady_clock::now();
    // A link given up for its peer's silence fails what it carried for the
    // same reason as a deadline would: the server did not answer in time.
    const bool silent = !stalled_.empty();
    std::size_t timed_out = 0;
    for (auto& request : failed) {
        if (request->lapsed) continue;  // failed at its deadline already
        const bool late = silent || request->deadline <= now;
        request->failure =
            util::Error{late ? timed_out_text(options_.command_timeout) : "Redis connection lost: " + why};
        request->fire();
        timed_out += late;
    }
    report_command_timeouts(target(), timed_out_text(options_.command_timeout), timed_out);
}

const std::string& Link::target() const { return peer_.empty() ? initial_peer_ : peer_; }

void Link::close_for_good(const std::string& why) {
    std::vector<std::shared_ptr<LinkRequest>> waiting;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        closed_reason_ = why;
        waiting.swap(pending_);
    }
    for (auto& request : waiting) {
        request->failure = util::Error{why};
        request->fire();
    }
    fail_in_flight(why);
    if (!connected_once_) {
        first_connection_->failure = util::Error{why};
        first_connection_->fire();
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace quorvex::redis
