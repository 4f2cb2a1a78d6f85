/*
 * Sends operators' bytes to devices over TCP, UDP and MQTT. send_message spawns one coroutine per
 * non-empty list and returns; the TCP and UDP tasks share one Unsent, which counts failed items
 * and their distinct causes under a mutex and logs one line when the last task drops it. TCP
 * publishes the whole list on a Redis channel, UDP pairs each device's connection records with its
 * items and sends datagrams, and MQTT publishes each item while holding the gateway client's lock.
 */
#include "http/send_message.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/readers.hpp"
#include "mac_table/mac_connections.hpp"
#include "mac_table/tcp_writers.hpp"
#include "mqtt/gateway_link.hpp"
#include "redis/messaging.hpp"
#include "udp/udp_gateway.hpp"
#include "util/host_port.hpp"
#include "util/log.hpp"
#include "util/unstranded.hpp"

namespace quorvex::http {

namespace asio = boost::asio;

namespace {

constexpr auto& logger = util::log::logger<"quorvex::http">;

constexpr std::uint8_t kUdpProtocol = 1;
// Awaits then yield an (error, result) pair instead of throwing on failure.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Where a record's address text points: an address with its port as it
// stands, anything else looked up as host and port (the first answer wins).
asio::awaitable<std::optional<asio::ip::udp::endpoint>> udp_destination(const std::string& addr) {
    // A literal socket address is used as it stands, without a lookup.
    if (auto peer = mac_table::parse_socket_address(addr)) {
        co_return asio::ip::udp::endpoint{peer->address(), peer->port()};
    }
    auto split = util::split_host_port(addr);
    if (!split) co_return std::nullopt;
    asio::ip::udp::resolver resolver{co_await asio::this_coro::executor};
    auto [error, found] = co_await resolver.async_resolve(split->host, std::to_string(split->port), kUseTuple);
    if (error || found.empty()) co_return std::nullopt;
    co_return found.begin()->endpoint();
}

// What one request's lists could not send, told in one line once the last of
// its tasks ends: the operator had 204 long before, and would otherwise never
// learn that a stalled store swallowed the messages.
class Unsent {
public:
    explicit Unsent(std::size_t items) : items_(items) {}
    // Runs when the last shared owner lets go, that is, once every task holding it has ended;
    // nothing is logged when all went out.
    ~Unsent() {
        if (unsent_ == 0) return;
        std::string why;
        // Causes are joined with "; ": "a" and "b" give "a; b".
        for (const auto& cause : causes_) why += (why.empty() ? "" : "; ") + cause;
        logger().warn("{} of {} send-message items not sent: {}", unsent_, items_, why);
    }
    Unsent(const Unsent&) = delete;
    Unsent& operator=(const Unsent&) = delete;

    void add(std::size_t items, std::string cause) {
        // The tasks run on an unstranded executor and may call this at once.
        std::lock_guard lock(mutex_);
        unsent_ += items;
        // Many items failing alike are one cause.
        if (std::find(causes_.begin(), causes_.end(), cause) == causes_.end()) causes_.push_back(std::move(cause));
    }

private:
    const std::size_t items_;
    std::mutex mutex_;
    std::size_t unsent_ = 0;
    std::vector<std::string> causes_;
};

asio::awaitable<void> tcp_task(redis::Store store, std::vector<db::SendMessageItem> items,
                               std::shared_ptr<Unsent> unsent) {
    auto publish = redis::redis_publish(store, std::string(redis::kSendMessageTcpChannel),
                                        db::write_send_message_items(items));
    auto published = co_await std::move(publish);
    // One failed publish counts every item of the list as unsent.
    if (!published) unsent->add(items.size(), "TCP list not published: " + published.error().message);
}

asio::awaitable<void> udp_task(redis::Store store, std::vector<db::SendMessageItem> items,
                               std::shared_ptr<Unsent> unsent) {
    std::vector<std::uint64_t> macs;
    macs.reserve(items.size());
    for (const auto& item : items) macs.push_back(item.mac);
    auto lookup = mac_table::get_mac_connections(store, std::move(macs));
    auto records = co_await std::move(lookup);
    if (!records) {
        unsent->add(items.size(), "UDP connection records not read: " + records.error().message);
        co_return;
    }
    const auto socket = udp::udp_gateway_socket();
    // Without the gateway socket the task ends without adding to unsent, so these items are not
    // counted in the log line.
    if (!socket) co_return;
    // A device asked k times has its record read k times: its k-th record
    // carries its k-th item, so each item goes out once, in item order.
    std::vector<bool> taken(items.size(), false);
    for (const auto& record : *records) {
        if (record.protocol != kUdpProtocol) continue;
        const db::SendMessageItem* item = nullptr;
        // With items [A1, B1, A2] and records A, B, A, the records take A1, B1 and A2 in turn.
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!taken[i] && items[i].mac == record.mac) {
                taken[i] = true;
                item = &items[i];
                break;
            }
        }
        // A record beyond the number of its device's items sends nothing.
        if (item == nullptr) continue;
        auto resolve = udp_destination(record.addr);
        auto destination = co_await std::move(resolve);
        if (!destination) {
            unsent->add(1, "UDP address does not resolve");
            continue;
        }
        // item->data lives in this coroutine's frame, which stays alive until the send completes.
        auto send = socket->async_send_to(asio::buffer(item->data), *destination, kUseTuple);
        auto [error, sent] = co_await std::move(send);
        (void)sent;
        if (error) unsent->add(1, "UDP datagram not sent: " + error.message());
    }
}

}  // namespace

void send_message(asio::any_io_executor executor, redis::Store store, db::SendMessageParams params,
                  std::shared_ptr<const void> hold) {
    // Each task keeps the hold until it ends: a relayed request counts
    // against the uplink bound until everything it started is done.
    const auto held = [hold](const std::exception_ptr&) {};
    // The count includes MQTT items, though the MQTT task reports its failures through the log
    // instead of through unsent.
    const std::size_t items = (params.tcp ? params.tcp->size() : 0) + (params.udp ? params.udp->size() : 0) +
                              (params.mqtt ? params.mqtt->size() : 0);
    // With every list empty, no task takes it and it is destroyed on return without a line.
    auto unsent = std::make_shared<Unsent>(items);
    if (params.tcp && !params.tcp->empty()) {
        asio::co_spawn(executor, tcp_task(store, std::move(*params.tcp), unsent), held);
    }
    if (params.udp && !params.udp->empty()) {
        asio::co_spawn(executor, udp_task(store, std::move(*params.udp), unsent), held);
    }
    if (params.mqtt && !params.mqtt->empty()) {
        asio::co_spawn(executor, send_message_mqtt(std::move(*params.mqtt)), held);
    }
}

asio::awaitable<void> send_message_tcp(redis::Store store, std::vector<db::SendMessageItem> items) {
    // A direct call gets its own Unsent and so its own log line.
    auto unsent = std::make_shared<Unsent>(items.size());
    co_await tcp_task(store, std::move(items), unsent);
}

asio::awaitable<void> send_message_udp(redis::Store store, std::vector<db::SendMessageItem> items) {
    auto unsent = std::make_shared<Unsent>(items.size());
    co_await udp_task(store, std::move(items), unsent);
}

asio::awaitable<void> send_message_mqtt(std::vector<db::SendMessageItemMqtt> items) {
    // The lock is held across the whole loop, not per item.
    auto lock = co_await mqtt::lock_gateway_mqtt_client();
    const auto client = lock.client();
    // Without a client every item is dropped without a log line.
    if (!client) co_return;
    for (auto& item : items) {
        auto publish = client->publish(std::move(item.topic), std::move(item.data), 0, false);
        auto published = co_await std::move(publish);
        if (!published) logger().error("MQTT publish error: {}", published.error().message);
    }
}

asio::awaitable<Response> post_send_message(Request& request) {
    auto params = read_json_body<db::SendMessageParams>(request);
    if (!params) co_return std::move(params).rejection();
    auto executor = co_await asio::this_coro::executor;
    // The tasks are spawned off the connection's strand so that sending does not hold up this
    // connection; no hold is given.
    send_message(util::unstranded(executor), request.store(), std::move(*params));
    co_return no_content();
}

}  // namespace quorvex::http
