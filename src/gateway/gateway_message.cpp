/*
 * Turns one gateway broker message into stored data, each step awaited before the next: the raw
 * record, then an attempt to read the payload as 7E records, whose sources are located and whose
 * devices each get an MQTT connection record. A payload that does not parse as 7E records goes
 * whole to the tarnwisp handler instead.
 */
#include "gateway/gateway_message.hpp"

#include <chrono>

#include "db/sinks.hpp"
#include "kqnb/parse_7e.hpp"
#include "locator/position_source.hpp"
#include "mac_table/mac_connection.hpp"
#include "mac_table/mac_connections.hpp"
#include "tarnwisp/tarnwisp.hpp"

namespace quorvex::gateway {

boost::asio::awaitable<void> handle_gateway_message(GatewayMessageContext context, std::string topic,
                                                    std::string payload) {
    db::RawBinData raw;
    raw.dt = std::chrono::system_clock::now();
    raw.tag = "MQTT " + topic;
    raw.data.assign(payload.begin(), payload.end());
    // Sent before parsing, so every payload, parsable or not, leaves a raw record.
    co_await db::send_raw_data(std::move(raw));

    const kqnb::NbContext nb{context.store, context.executor, context.hold};
    auto sources = kqnb::parse_nb_7e_records(nb, topic, payload);
    if (!sources) {
        co_await tarnwisp::handle_tarnwisp_data(context.store, std::move(payload));
        co_return;
    }
    const auto macs = co_await locator::locate_sources(context.store, context.sse_position, std::move(*sources));
    for (const std::uint64_t mac : macs) {
        // A lost record costs only that record: the position is stored already.
        auto saved = co_await mac_table::save_mac_connection(context.store, mac, mac_table::kProtocolMqtt, topic);
        (void)saved;
    }
}

}  // namespace quorvex::gateway
