/*
 * Runs commands on a Redis cluster through a slot map, one link per master and a retry loop.
 * connect opens the initial nodes and loads the map with refresh_slots. execute then picks the
 * node per slot through node_for and link_for. It follows MOVED by patching one slot with set_slot
 * and starting a background refresh. It follows ASK by resending once with ASKING, and it waits
 * and retries transient errors until the retry count or the command deadline runs out. The mutex
 * guards the links, the node list and the slot table; the flags stopped_, refreshing_ and hexpire_
 * are atomics read without it.
 */
#include "redis/client/cluster.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis/client/timeouts.hpp"
#include "util/log.hpp"

namespace quorvex::redis {

namespace {

// Marks a slot with no known master in slot_nodes_; node_for then falls back to round-robin over
// the nodes.
constexpr std::uint16_t kNoNode = 0xffff;
// Redirections are followed at once; a longer run of them means the map is
// in flux, and the retries then wait like any other.
constexpr std::size_t kFreeRedirects = 5;

constexpr auto& log = util::log::logger<"quorvex::redis">;

std::optional<std::uint16_t> slot_number(const Reply& reply) {
    // Slot numbers outside 0..kSlotCount-1, or replies that are not integers, are refused so they
    // can never index slot_nodes_.
    if (reply.type != ReplyType::integer || reply.integer < 0 || reply.integer >= kSlotCount) return std::nullopt;
    return static_cast<std::uint16_t>(reply.integer);
}

// Errors after which the same request can succeed: a slot in migration, a
// cluster without a majority or full coverage, a node loading its data.
bool is_transient(std::string_view error) {
    for (const std::string_view prefix : {"TRYAGAIN", "CLUSTERDOWN", "LOADING", "MASTERDOWN"}) {
        // Matches on prefix only, so "CLUSTERDOWN The cluster is down" counts as transient.
        if (error.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

std::string host_of(const std::string& node) {
    const auto endpoint = parse_node_name(node);
    // An unparseable node name gives an empty host, which then prefixes the redirect or stands in
    // for an empty host in CLUSTER SLOTS.
    return endpoint ? endpoint->host : std::string();
}

LinkOptions node_link_options(Endpoint endpoint, const ClusterOptions& cluster) {
    LinkOptions options;
    options.endpoint = std::move(endpoint);
    options.auth = cluster.auth;
    options.command_timeout = cluster.command_timeout;
    options.protocol = Protocol::resp3;
    // Node links never reconnect by themselves: a broken link is dropped and link_for starts a
    // fresh one on the next request.
    options.reconnect = Reconnect::never;
    options.detect_hexpire = true;
    return options;
}

}  // namespace

util::Result<std::vector<SlotRange>> parse_cluster_slots(const Reply& reply, std::string_view asked_host) {
    // An error reply keeps its own text, so refresh_slots reports the server's message rather than
    // "malformed".
    if (reply.is_error()) return util::Error{reply.text};
    const util::Error malformed{"the reply to CLUSTER SLOTS is malformed: " + describe_reply(reply)};
    if (reply.type != ReplyType::array) return malformed;
    std::vector<SlotRange> ranges;
    for (const Reply& entry : reply.elements) {
        if (entry.type != ReplyType::array || entry.elements.size() < 3) return malformed;
        const auto first = slot_number(entry.elements[0]);
        const auto last = slot_number(entry.elements[1]);
        const Reply& master = entry.elements[2];
        // Each entry must be [first, last, [host, port, ...], ...] with first <= last and a port
        // in 0..65535; one bad entry rejects the whole reply.
        if (!first || !last || *first > *last || master.type != ReplyType::array || master.elements.size() < 2 ||
            !master.elements[0].is_string() || master.elements[1].type != ReplyType::integer ||
            master.elements[1].integer < 0 || master.elements[1].integer > 65535) {
            return malformed;
        }
        const std::string& host = master.elements[0].text;
        // "?" is a node whose address the cluster does not know: no one can be sent there.
        if (host == "?") continue;
        ranges.push_back(SlotRange{
            *first, *last,
            (host.empty() ? std::string(asked_host) : host) + ":" + std::to_string(master.elements[1].integer)});
    }
    return ranges;
}

std::optional<Redirect> parse_redirect(std::string_view error) {
    Redirect redirect;
    if (error.starts_with("MOVED ")) {
        redirect.kind = Redirect::Kind::moved;
        error.remove_prefix(6);
    } else if (error.starts_with("ASK ")) {
        redirect.kind = Redirect::Kind::ask;
        error.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    const auto space = error.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view slot_text = error.substr(0, space);
    unsigned slot = 0;
    const auto [ptr, ec] = std::from_chars(slot_text.data(), slot_text.data() + slot_text.size(), slot);
    if (ec != std::errc() || ptr != slot_text.data() + slot_text.size() || slot >= kSlotCount) return std::nullopt;
    redirect.slot = static_cast<std::uint16_t>(slot);
    redirect.node = std::string(error.substr(space + 1));
    // Only exactly one space-free node field after the slot is accepted; a node given as ":6381"
    // passes here and gets its host in execute.
    if (redirect.node.empty() || redirect.node.find(' ') != std::string::npos) return std::nullopt;
    return redirect;
}

Cluster::Cluster(asio::any_io_executor executor, ClusterOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {
    // Every slot starts unknown until install or set_slot fills it.
    slot_nodes_.fill(kNoNode);
}

Cluster::~Cluster() { shutdown(); }

asio::awaitable<util::Result<std::shared_ptr<Cluster>>> Cluster::connect(ClusterOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto cluster = std::make_shared<Cluster>(executor, std::move(options));
    // Stays false until one node connects; only then is the slot map read.
    bool any = false;
    for (const Endpoint& endpoint : cluster->options_.initial_nodes) {
        auto link = Link::start(executor, node_link_options(endpoint, cluster->options_));
        // Registered before the wait, so that an abandoned set-up shuts it down with the cluster.
        {
            std::lock_guard lock(cluster->mutex_);
            cluster->links_[endpoint.name()] = link;
        }
        auto connected = co_await link->connected();
        if (!connected) {
            log().debug("Redis cluster node {} did not accept: {}", endpoint.name(), connected.error().message);
            // A node that refuses is removed and shut down; the next initial node is tried.
            cluster->drop_link(endpoint.name(), link);
            continue;
        }
        // The first node that connects decides whether the cluster reports HEXPIRE support.
        if (!any) cluster->hexpire_ = link->has_hexpire();
        any = true;
    }
    if (!any) co_return util::Error{"Failed to create initial connections"};
    auto refreshed = co_await cluster->refresh_slots();
    // Even with links open, a cluster whose map cannot be read is not returned; the links shut
    // down with the destroyed cluster.
    if (!refreshed) co_return std::move(refreshed).error();
    co_return cluster;
}

void Cluster::shutdown() {
    // The exchange makes shutdown run once, whether called directly, from the destructor or both.
    if (stopped_.exchange(true)) return;
    std::map<std::string, std::shared_ptr<Link>> links;
    std::shared_ptr<Link> subscription;
    {
        std::lock_guard lock(mutex_);
        // The links are taken out under the lock and shut down after it is released, so
        // Link::shutdown runs without the mutex held, and link_for sees stopped_ and returns null.
        links.swap(links_);
        subscription = std::move(subscription_link_);
    }
    for (auto& [name, link] : links) link->shutdown();
    if (subscription) subscription->shutdown();
}

std::shared_ptr<Link> Cluster::link_for(const std::string& node) {
    std::lock_guard lock(mutex_);
    if (stopped_) return nullptr;
    const auto found = links_.find(node);
    // A closed link is not reused; it is replaced below under the same name.
    if (found != links_.end() && !found->second->closed()) return found->second;
    auto endpoint = parse_node_name(node);
    // A node name parse_node_name rejects gives null, and execute then treats the node as
    // unreachable.
    if (!endpoint) return nullptr;
    auto link = Link::start(executor_, node_link_options(std::move(*endpoint), options_));
    links_[node] = link;
    return link;
}

void Cluster::drop_link(const std::string& node, const std::shared_ptr<Link>& link) {
    {
        std::lock_guard lock(mutex_);
        const auto found = links_.find(node);
        // Erases only if the entry is still this link, so a replacement that link_for put there
        // meanwhile survives; the given link is shut down either way.
        if (found != links_.end() && found->second == link) links_.erase(found);
    }
    link->shutdown();
}

std::string Cluster::node_for(std::optional<std::uint16_t> slot) {
    std::lock_guard lock(mutex_);
    if (slot && slot_nodes_[*slot] != kNoNode) return nodes_[slot_nodes_[*slot]];
    // No key, or a slot no node serves: any node will do, or tell where to go.
    if (!nodes_.empty()) return nodes_[next_any_++ % nodes_.size()];
    if (!options_.initial_nodes.empty()) {
        return options_.initial_nodes[next_any_++ % options_.initial_nodes.size()].name();
    }
    return {};
}

void Cluster::set_slot(std::uint16_t slot, const std::string& node) {
    std::lock_guard lock(mutex_);
    auto found = std::find(nodes_.begin(), nodes_.end(), node);
    // A node first seen in a redirect is appended to nodes_, and its index fills the slot.
    if (found == nodes_.end()) found = nodes_.insert(nodes_.end(), node);
    slot_nodes_[slot] = static_cast<std::uint16_t>(found - nodes_.begin());
}

void Cluster::install(const std::vector<SlotRange>& ranges) {
    std::lock_guard lock(mutex_);
    nodes_.clear();
    // The new map replaces the old one entirely: slots no range covers become unknown.
    slot_nodes_.fill(kNoNode);
    for (const SlotRange& range : ranges) {
        auto found = std::find(nodes_.begin(), nodes_.end(), range.node);
        if (found == nodes_.end()) found = nodes_.insert(nodes_.end(), range.node);
        const auto index = static_cast<std::uint16_t>(found - nodes_.begin());
        // last is inclusive: range 0..5460 fills 5461 entries.
        std::fill(slot_nodes_.begin() + range.first, slot_nodes_.begin() + range.last + 1, index);
    }
}

std::vector<std::string> Cluster::known_nodes() const {
    std::lock_guard lock(mutex_);
    // Masters come first, then nodes with a link, then the initial nodes, with no name twice, so a
    // refresh can still ask the seed nodes when every master in the map is gone.
    std::vector<std::string> names = nodes_;
    const auto add = [&](const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    for (const auto& [name, link] : links_) add(name);
    for (const Endpoint& endpoint : options_.initial_nodes) add(endpoint.name());
    return names;
}

asio::awaitable<util::Result<void>> Cluster::refresh_slots() {
    static const std::string cluster_slots = encode_command({"CLUSTER", "SLOTS"});
    util::Error last{"no node answered"};
    for (const std::string& node : known_nodes()) {
        auto link = link_for(node);
        if (!link) continue;
        // One CLUSTER SLOTS request; the first node whose reply parses supplies the map.
        auto replies = co_await link->execute(cluster_slots, 1);
        if (!replies) {
            // A failed link is dropped, but a node that answers with an unreadable map keeps its
            // link.
            drop_link(node, link);
            last = std::move(replies).error();
            continue;
        }
        // The host of the asked node fills in ranges whose host is empty.
        auto ranges = parse_cluster_slots(replies->front(), host_of(node));
        if (!ranges) {
            last = std::move(ranges).error();
            continue;
        }
        install(*ranges);
        co_return util::Result<void>();
    }
    co_return util::Error{"could not read the slot map of the Redis cluster: " + last.message};
}

void Cluster::refresh_in_background() {
    // At most one background refresh runs at a time; calls while one is running return at once.
    if (refreshing_.exchange(true)) return;
    asio::co_spawn(
        executor_,
        [self = shared_from_this()]() -> asio::awaitable<void> {
            try {
                auto refreshed = co_await self->refresh_slots();
                if (!refreshed) log().debug("{}", refreshed.error().message);
            } catch (const std::exception&) {
            }
            // Reset even after an exception, so later MOVED replies can start a new refresh.
            self->refreshing_ = false;
        },
        asio::detached);
}

asio::awaitable<util::Result<std::vector<Reply>>> Cluster::execute(std::optional<std::uint16_t> slot,
                                                                   std::vector<std::string> commands) {
    static const std::string asking = encode_command({"ASKING"});
    std::string payload;
    // All commands go out as one payload and come back as one reply vector in the same order.
    for (const auto& command : commands) payload += command;

    std::optional<std::string> ask_node;
    std::optional<std::vector<Reply>> last_replies;
    util::Error last_error{"the Redis cluster did not answer"};
    std::string last_node;
    std::uint64_t retries = 0;
    std::size_t redirects = 0;
    // The retries end with the command's deadline: a caller learns of an
    // unreachable cluster as soon as of a lost single server.
    const auto deadline = options_.command_timeout.count() > 0
                              ? std::chrono::steady_clock::now() + options_.command_timeout
                              : std::chrono::steady_clock::time_point::max();
    for (;;) {
        bool wait = false;
        bool refresh = false;
        // An ASK target serves one attempt only; the exchange clears it, so the attempt after it
        // uses the slot map again.
        const bool asked = ask_node.has_value();
        const std::string node = asked ? *std::exchange(ask_node, std::nullopt) : node_for(slot);
        if (!node.empty()) last_node = node;
        auto link = node.empty() ? nullptr : link_for(node);
        if (!link) {
            if (stopped_) co_return util::Error{"connection closed"};
            last_error = util::Error{"no node of the Redis cluster is known for the command"};
            // Without any node or link the loop waits, rereads the map and tries again until
            // retries or the deadline end it.
            wait = refresh = true;
        } else {
            util::Result<std::vector<Reply>> result = util::Error{};
            if (asked) {
                // The node takes a command for a slot it is importing only right after ASKING.
                std::string redirected;
                for (const auto& command : commands) redirected += asking + command;
                result = co_await link->execute(std::move(redirected), 2 * commands.size());
                if (result) {
                    std::vector<Reply> replies;
                    // ASKING and the command alternate, so two commands give four replies, and
                    // those at 1 and 3 are the commands' own.
                    for (std::size_t i = 1; i < result->size(); i += 2) replies.push_back(std::move((*result)[i]));
                    result = std::move(replies);
                }
            } else {
                result = co_await link->execute(payload, commands.size());
            }
            if (!result) {
                // The node is gone or the link broke: the request goes out again on a new link.
                drop_link(node, link);
                last_error = std::move(result).error();
                last_replies.reset();
                wait = refresh = true;
                redirects = 0;
            } else {
                auto replies = std::move(*result);
                const auto error =
                    std::find_if(replies.begin(), replies.end(), [](const Reply& reply) { return reply.is_error(); });
                if (error == replies.end()) co_return replies;
                if (auto redirect = parse_redirect(error->text)) {
                    std::string target = std::move(redirect->node);
                    if (target.front() == ':') target = host_of(node) + target;
                    if (redirect->kind == Redirect::Kind::moved) {
                        // MOVED is permanent: the slot is repointed now, and the whole map is
                        // reread in the background because neighbouring slots have likely moved
                        // too.
                        set_slot(redirect->slot, target);
                        refresh_in_background();
                    } else {
                        ask_node = std::move(target);
                    }
                    // The first five redirects in a row retry without waiting; the sixth and later
                    // ones wait. Each of them still uses up one retry.
                    wait = ++redirects > kFreeRedirects;
                } else if (is_transient(error->text)) {
                    wait = true;
                    // Only CLUSTERDOWN rereads the map; TRYAGAIN, LOADING and MASTERDOWN just wait
                    // on the same node.
                    refresh = error->text.starts_with("CLUSTERDOWN");
                    redirects = 0;
                } else {
                    co_return replies;  // an ordinary error reply is the caller's business
                }
                // Kept so that when retries run out the caller gets the last replies, redirect or
                // transient error included, rather than a generic error.
                last_replies = std::move(replies);
            }
        }
        // max_retries counts the attempts after the first, waiting or not: with 3, at most 4
        // attempts are made.
        if (stopped_ || retries >= options_.retry.max_retries) break;
        ++retries;
        if (wait) {
            const auto pause = cluster_retry_wait(options_.retry, retries, random_unit());
            // A pause that would end past the deadline ends the loop now rather than waiting for
            // nothing.
            if (std::chrono::steady_clock::now() + pause >= deadline) {
                // A link's own time-out was reported by the link.
                if (!last_replies && !is_command_timeout(last_error)) {
                    last_error = util::Error{"Redis command timed out: " + last_error.message};
                    report_command_timeouts(last_node.empty() ? std::string("the Redis cluster") : last_node,
                                            last_error.message);
                }
                break;
            }
            const auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor);
            timer.expires_after(pause);
            co_await timer.async_wait(asio::use_awaitable);
            // The map is reread after the pause, when a refresh is due; its own failure is
            // ignored, and the next attempt still uses whatever map there is.
            if (refresh) (void)co_await refresh_slots();
        }
    }
    if (last_replies) co_return std::move(*last_replies);
    co_return last_error;
}

asio::awaitable<util::Result<void>> Cluster::subscribe(std::vector<std::string> channels) {
    // Push messages reach the caller only through the queue given in the options; without one
    // there is nowhere to deliver them.
    if (!options_.pushes) co_return util::Error{"subscriptions need a connection with a push queue"};
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) co_return util::Error{"connection closed"};
        // One subscribing link serves every subscribe call; it is created on the first and shared
        // afterwards.
        if (!subscription_link_) {
            LinkOptions link_options;
            // The callback holds only a weak pointer, so the link does not keep the cluster alive;
            // once the cluster is gone it gets an empty Endpoint.
            link_options.next_endpoint = [weak = weak_from_this()] {
                if (auto cluster = weak.lock()) return cluster->next_subscription_node();
                return Endpoint{};
            };
            link_options.auth = options_.auth;
            link_options.protocol = Protocol::resp3;
            link_options.reconnect = Reconnect::rotate;
            link_options.rotate_waits = options_.retry;
            link_options.pushes = options_.pushes;
            // Renewed after the loss of a node too: settings reloads and device
            // messages would otherwise stop without a word.
            link_options.renew_subscriptions = true;
            link_options.command_timeout = options_.command_timeout;
            link_options.ping_interval = options_.subscription_ping;
            subscription_link_ = Link::start(executor_, std::move(link_options));
        }
        link = subscription_link_;
    }
    // The subscription is awaited after the lock is released, so the mutex is not held across a
    // suspension.
    co_return co_await link->subscribe(std::move(channels));
}

Endpoint Cluster::next_subscription_node() {
    std::lock_guard lock(mutex_);
    // Rotates over the masters and then the seed nodes not among them, so a lost subscription node
    // is followed by the next one in turn.
    std::vector<std::string> names = nodes_;
    for (const Endpoint& endpoint : options_.initial_nodes) {
        if (std::find(names.begin(), names.end(), endpoint.name()) == names.end()) names.push_back(endpoint.name());
    }
    if (names.empty()) return Endpoint{};
    const std::string& name = names[next_subscription_++ % names.size()];
    // A name that does not parse yields an empty Endpoint, as does an empty list.
    return parse_node_name(name).value_or(Endpoint{});
}

}  // namespace quorvex::redis
