/*
 * Turns a Redis URI into a connection: one URL gives a single reconnecting Link, and several give
 * a Cluster. The shared State owns either, together with the push queue, and shuts them down when
 * the last RedisConnection copy is dropped. execute and execute_all encode commands and send them
 * through the link or the cluster. For a cluster, the slot of the first command picks the node.
 * Replies that say a script is unknown are resent as EVAL in one more round trip. Subscribing
 * connections share the same path, with a push queue attached and RESP3 required.
 */
#include "redis/client/connection.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis/client/cluster.hpp"
#include "redis/client/link.hpp"
#include "redis/client/push_queue.hpp"
#include "redis/client/request_count.hpp"
#include "redis/client/script.hpp"
#include "redis/client/slot.hpp"
#include "redis/client/url.hpp"

namespace quorvex::redis {

namespace asio = boost::asio;

struct RedisConnection::State {
    std::shared_ptr<Link> link;
    std::shared_ptr<Cluster> cluster;
    std::shared_ptr<PushQueue> pushes;

    // Destroying the state is what stops the link or cluster and closes the queue; receivers then
    // see the queue closed.
    ~State() {
        if (link) link->shutdown();
        if (cluster) cluster->shutdown();
        if (pushes) pushes->close();
    }
};

namespace {

// Counts calls to execute and execute_all, not commands: a pipeline of ten counts once.
std::atomic<std::uint64_t> requests{0};

// How a connection is asked for: a pooled one or the subscribing one.
struct Purpose {
    std::shared_ptr<PushQueue> pushes;
    ConnectOptions options;
};

util::Result<std::vector<RedisUrl>> parse_pieces(std::string_view uri) {
    std::vector<RedisUrl> urls;
    for (const std::string_view piece : split_redis_uri(uri)) {
        auto url = parse_redis_url(piece);
        // The first piece that fails to parse fails the whole URI.
        if (!url) return std::move(url).error();
        urls.push_back(std::move(*url));
    }
    return urls;
}

// Coroutine parameters by value: references to a caller's temporaries do not survive suspension everywhere.
asio::awaitable<util::Result<RedisConnection>> connect_single(RedisUrl url, Purpose purpose) {
    LinkOptions options;
    options.endpoint = url.endpoint;
    options.auth = Auth{url.username, url.password};
    options.db = url.db;
    options.protocol = url.protocol;
    options.reconnect = Reconnect::forever;
    options.pushes = purpose.pushes;
    // The subscribing connection uses a different reconnect factor from the pooled ones, and it
    // renews its subscriptions after a reconnect.
    options.reconnect_factor = purpose.pushes ? 3000 : 100;
    options.renew_subscriptions = purpose.pushes != nullptr;
    // Only pooled connections probe for HEXPIRE support; a subscribing connection reports none.
    options.detect_hexpire = !purpose.pushes;
    options.command_timeout = purpose.options.command_timeout;
    if (purpose.pushes) options.ping_interval = purpose.options.subscription_ping;

    auto state = std::make_shared<RedisConnection::State>();
    state->pushes = purpose.pushes;
    // Held by the state from here: a caller that stops waiting drops the state,
    // which shuts the link down, waits between attempts included.
    const auto executor = co_await asio::this_coro::executor;
    state->link = Link::start(executor, std::move(options));
    // Without wait_connected the connection is returned while the link still connects, and the
    // first commands wait for it or fail.
    if (!purpose.options.wait_connected) co_return RedisConnection(std::move(state));
    auto waiting = state->link->connected();
    auto connected = co_await std::move(waiting);
    // A refused first connection fails the call, and dropping the state shuts the link down.
    if (!connected) co_return std::move(connected).error();
    co_return RedisConnection(std::move(state));
}

asio::awaitable<util::Result<RedisConnection>> connect_cluster(std::vector<RedisUrl> urls, Purpose purpose) {
    for (const RedisUrl& url : urls) {
        // Cluster nodes are addressed as host:port names, so a Unix socket in any piece is refused
        // before anything connects.
        if (url.endpoint.is_unix()) co_return util::Error{std::string(kUnixSocketInCluster)};
    }
    for (const RedisUrl& url : urls) {
        // One Auth serves every node, so all pieces must share the first URL's username and
        // password.
        if (url.password != urls.front().password) co_return util::Error{std::string(kDifferentPasswords)};
        if (url.username != urls.front().username) co_return util::Error{std::string(kDifferentUsernames)};
    }
    ClusterOptions options;
    for (const RedisUrl& url : urls) options.initial_nodes.push_back(url.endpoint);
    options.auth = Auth{urls.front().username, urls.front().password};
    // The subscribing and pooled connections get different cluster retry rules.
    options.retry = purpose.pushes ? kPubSubClusterRetry : kPooledClusterRetry;
    options.pushes = purpose.pushes;
    options.command_timeout = purpose.options.command_timeout;
    options.subscription_ping = purpose.options.subscription_ping;
    auto cluster = co_await Cluster::connect(std::move(options));
    if (!cluster) co_return std::move(cluster).error();
    auto state = std::make_shared<RedisConnection::State>();
    state->cluster = std::move(*cluster);
    state->pushes = purpose.pushes;
    co_return RedisConnection(std::move(state));
}

const RedisConnection::State& checked(const std::shared_ptr<RedisConnection::State>& state) {
    // A RedisConnection without state has no link or cluster to send on; this throws rather than
    // dereferencing null.
    if (!state) throw std::logic_error("a command was sent on an empty Redis connection");
    return *state;
}

// The commands whose script the server did not hold go again as EVAL, in one
// more round trip (rare: after a restart or SCRIPT FLUSH of the server); their
// replies take the places of the refusals, which stay when the second round
// trip fails. Other commands of the pipeline have run by then, so such a
// script runs after them.
asio::awaitable<std::vector<Reply>> run_unknown_scripts(const RedisConnection& connection,
                                                        const std::vector<Command>& commands,
                                                        std::vector<Reply> replies) {
    std::vector<std::size_t> places;
    std::vector<Command> evals;
    for (std::size_t i = 0; i < replies.size() && i < commands.size(); ++i) {
        // Only replies the server refused for an unknown script are resent, and only when
        // eval_form can rewrite their command.
        if (!is_unknown_script(replies[i])) continue;
        auto eval = eval_form(commands[i]);
        if (!eval) continue;
        places.push_back(i);
        evals.push_back(std::move(*eval));
    }
    if (evals.empty()) co_return std::move(replies);
    auto resend = connection.execute_all(std::move(evals));
    auto answered = co_await std::move(resend);
    // If the second round trip fails, the refusals are returned as they were rather than the
    // error.
    if (!answered) co_return std::move(replies);
    for (std::size_t k = 0; k < places.size() && k < answered->size(); ++k) {
        // places[k] is where the k-th resent command stood: refusals at 1 and 4 are replaced by
        // answers 0 and 1.
        replies[places[k]] = std::move((*answered)[k]);
    }
    co_return std::move(replies);
}

}  // namespace

RedisConnection::RedisConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::uint64_t request_count() { return requests.load(std::memory_order_relaxed); }

asio::awaitable<util::Result<Reply>> RedisConnection::execute(Command command) const {
    const State& state = checked(state_);
    requests.fetch_add(1, std::memory_order_relaxed);
    // g++ 12 mishandles temporaries inside a co_await expression (they are
    // destroyed too early): arguments are named first, here and elsewhere.
    std::string payload = encode_command(command);
    util::Result<std::vector<Reply>> replies = util::Error{};
    if (state.link) {
        replies = co_await state.link->execute(std::move(payload), 1);
    } else {
        // The key decides the slot; a command without a key lets the cluster pick any node.
        const auto slot = command_slot(command);
        std::vector<std::string> encoded;
        encoded.push_back(std::move(payload));
        replies = co_await state.cluster->execute(slot, std::move(encoded));
    }
    if (!replies) co_return std::move(replies).error();
    const bool unknown_script = is_unknown_script(replies->front());
    if (unknown_script) {
        std::vector<Command> commands;
        commands.push_back(std::move(command));
        auto again = run_unknown_scripts(*this, commands, std::move(*replies));
        replies = co_await std::move(again);
    }
    // Exactly one command was sent, so the first reply is its reply.
    co_return std::move(replies->front());
}

asio::awaitable<util::Result<std::vector<Reply>>> RedisConnection::execute_all(std::vector<Command> commands) const {
    const State& state = checked(state_);
    // An empty pipeline answers at once, sends nothing and is not counted.
    if (commands.empty()) co_return std::vector<Reply>();
    requests.fetch_add(1, std::memory_order_relaxed);
    util::Result<std::vector<Reply>> replies = util::Error{};
    if (state.link) {
        std::string payload;
        // The single-server path appends every command to one buffer; the cluster path keeps them
        // separate so ASK can interleave ASKING.
        for (const auto& command : commands) encode_command(payload, command);
        replies = co_await state.link->execute(std::move(payload), commands.size());
    } else {
        std::vector<std::string> encoded;
        encoded.reserve(commands.size());
        for (const auto& command : commands) encoded.push_back(encode_command(command));
        // The whole pipeline goes to the node of the first command's slot.
        const auto slot = command_slot(commands.front());
        replies = co_await state.cluster->execute(slot, std::move(encoded));
    }
    if (!replies) co_return std::move(replies);
    const bool unknown_script = std::any_of(replies->begin(), replies->end(), is_unknown_script);
    if (unknown_script) {
        auto again = run_unknown_scripts(*this, commands, std::move(*replies));
        replies = co_await std::move(again);
    }
    co_return std::move(replies);
}

asio::awaitable<util::Result<void>> RedisConnection::subscribe(std::vector<std::string> channels) const {
    const State& state = checked(state_);
    // A single link subscribes itself; a cluster uses its one shared subscribing link.
    if (state.link) co_return co_await state.link->subscribe(std::move(channels));
    co_return co_await state.cluster->subscribe(std::move(channels));
}

bool RedisConnection::is_cluster() const { return state_ && state_->cluster; }

bool RedisConnection::has_hexpire() const {
    if (!state_) return false;
    // Without state there is no server and so no HEXPIRE.
    return state_->link ? state_->link->has_hexpire() : state_->cluster->has_hexpire();
}

PushReceiver::PushReceiver(std::shared_ptr<PushQueue> queue) : queue_(std::move(queue)) {}

asio::awaitable<std::optional<Reply>> PushReceiver::receive() const {
    // A receiver without a queue behaves as one that is already closed.
    if (!queue_) co_return std::nullopt;
    co_return co_await queue_->receive();
}

void PushReceiver::close() const {
    if (queue_) queue_->close();
}

asio::awaitable<util::Result<RedisConnection>> redis_connect(std::string uri, ConnectOptions options) {
    auto urls = parse_pieces(uri);
    if (!urls) co_return std::move(urls).error();
    Purpose pooled{nullptr, options};
    // One URL means a single server; two or more mean a cluster seeded with all of them.
    if (urls->size() == 1) co_return co_await connect_single(urls->front(), std::move(pooled));
    co_return co_await connect_cluster(std::move(*urls), std::move(pooled));
}

asio::awaitable<util::Result<PubSubConnection>> redis_pubsub_connect(std::string uri, ConnectOptions options) {
    auto urls = parse_pieces(uri);
    if (!urls) co_return std::move(urls).error();
    auto queue = std::make_shared<PushQueue>();
    util::Result<RedisConnection> connection = util::Error{};
    if (urls->size() == 1) {
        // Pushes arrive only on RESP3, so a single-server URL asking for RESP2 is refused; cluster
        // links always use RESP3.
        if (urls->front().protocol != Protocol::resp3) co_return util::Error{std::string(kPushNeedsResp3)};
        Purpose subscribing{queue, options};
        connection = co_await connect_single(urls->front(), std::move(subscribing));
    } else {
        Purpose subscribing{queue, options};
        connection = co_await connect_cluster(std::move(*urls), std::move(subscribing));
    }
    if (!connection) co_return std::move(connection).error();
    // The receiver shares the queue the connection's state holds, so messages flow while the
    // connection lives.
    co_return PubSubConnection{std::move(*connection), PushReceiver(queue)};
}

}  // namespace quorvex::redis
