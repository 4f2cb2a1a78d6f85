#include "http/send_message.hpp"

#include <optional>
#include <string>
#include <utility>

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
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Where a record's address text points: an address with its port as it
// stands, anything else looked up as host and port (the first answer wins).
asio::awaitable<std::optional<asio::ip::udp::endpoint>> udp_destination(const std::string& addr) {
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

}  // namespace

void send_message(asio::any_io_executor executor, redis::Store store, db::SendMessageParams params,
                  std::shared_ptr<const void> hold) {
    const auto held = [hold](const std::exception_ptr&) {};
    if (params.tcp && !params.tcp->empty()) {
        asio::co_spawn(executor, send_message_tcp(store, std::move(*params.tcp)), held);
    }
    if (params.udp && !params.udp->empty()) {
        asio::co_spawn(executor, send_message_udp(store, std::move(*params.udp)), held);
    }
    if (params.mqtt && !params.mqtt->empty()) {
        asio::co_spawn(executor, send_message_mqtt(std::move(*params.mqtt)), held);
    }
}

asio::awaitable<void> send_message_tcp(redis::Store store, std::vector<db::SendMessageItem> items) {
    auto publish = redis::redis_publish(store, std::string(redis::kSendMessageTcpChannel),
                                        db::write_send_message_items(items));
    (void)co_await std::move(publish);
}

asio::awaitable<void> send_message_udp(redis::Store store, std::vector<db::SendMessageItem> items) {
    std::vector<std::uint64_t> macs;
    macs.reserve(items.size());
    for (const auto& item : items) macs.push_back(item.mac);
    auto lookup = mac_table::get_mac_connections(store, std::move(macs));
    auto records = co_await std::move(lookup);
    if (!records) co_return;
    const auto socket = udp::udp_gateway_socket();
    if (!socket) co_return;
    // A device asked k times has its record read k times: its k-th record
    // carries its k-th item, so each item goes out once, in item order.
    std::vector<bool> taken(items.size(), false);
    for (const auto& record : *records) {
        if (record.protocol != kUdpProtocol) continue;
        const db::SendMessageItem* item = nullptr;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!taken[i] && items[i].mac == record.mac) {
                taken[i] = true;
                item = &items[i];
                break;
            }
        }
        if (item == nullptr) continue;
        auto resolve = udp_destination(record.addr);
        auto destination = co_await std::move(resolve);
        if (!destination) continue;
        auto send = socket->async_send_to(asio::buffer(item->data), *destination, kUseTuple);
        (void)co_await std::move(send);
    }
}

asio::awaitable<void> send_message_mqtt(std::vector<db::SendMessageItemMqtt> items) {
    auto lock = co_await mqtt::lock_gateway_mqtt_client();
    const auto client = lock.client();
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
    send_message(util::unstranded(executor), request.store(), std::move(*params));
    co_return no_content();
}

}  // namespace quorvex::http
