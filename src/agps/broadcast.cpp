#include "agps/broadcast.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kq4g/generate_agps.hpp"
#include "mqtt/gateway_link.hpp"
#include "parsers/tm7e.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quorvex::agps {

namespace asio = boost::asio;

namespace {

constexpr auto& logger = util::log::logger<"quorvex::agps">;

constexpr std::uint8_t kBroadcastCommand = 0x13;
constexpr std::uint32_t kBroadcastAddress = 0xFFFFFF;
constexpr std::string_view kHead = R"({"bc":")";
constexpr std::string_view kTail = R"(","cmd":100,"fmt":"hex","src":0,"ver":"v2.0"})";
// A tm7e frame of kind 5 around its payload: start, length, kind, address, checksum.
constexpr std::size_t kFrameOverhead = 8;
// What the gateway client adds to a message against its packet limit: fixed
// header and topic length (as the client itself reckons them).
constexpr std::size_t kPublishOverhead = 7;
// A period past this is as good as never; it keeps the timer's arithmetic finite.
constexpr std::uint64_t kLongestItv = 100ull * 365 * 24 * 3600;

}  // namespace

std::optional<AgpsBroadcast> build_agps_broadcast(const kq4g::AgpsSnapshot& data, std::size_t max_message) {
    const std::size_t wrapper = kHead.size() + kTail.size();
    if (max_message < wrapper + 2 * (kFrameOverhead + 1)) return std::nullopt;
    const std::size_t max_payload = (max_message - wrapper) / 2 - kFrameOverhead;
    auto built = kq4g::build_agps_frame(data, kBroadcastCommand, parsers::tm7e::kKindGatewayBroadcast,
                                        kBroadcastAddress, max_payload);
    if (!built) return std::nullopt;
    AgpsBroadcast out;
    out.message.reserve(wrapper + 2 * built->frame.size());
    out.message += kHead;
    for (const std::uint8_t byte : built->frame) util::append_hex_byte(out.message, byte, util::kHexDigitsUpper);
    out.message += kTail;
    out.blocks = built->blocks;
    out.frame_size = built->frame.size();
    out.left_out = built->left_out;
    return out;
}

asio::awaitable<void> publish_agps_to_gateways(std::uint64_t itv) {
    const auto& topic = mqtt::gateway_downlink_topic();
    if (!topic) co_return;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (true) {
        // Looked up every cycle: the gateway client may be made after this task starts.
        auto client = co_await mqtt::gateway_mqtt_client();
        if (client) {
            const std::size_t limit = client->options().max_outgoing_packet;
            const std::size_t room = limit > topic->size() + kPublishOverhead ? limit - topic->size() - kPublishOverhead : 0;
            const auto data = agps_snapshot();
            auto broadcast = build_agps_broadcast(*data, room);
            if (!broadcast) {
                logger().warn("time block of {} bytes does not fit a gateway message; nothing broadcast",
                              data->time.size());
            } else {
                if (broadcast->left_out > 0) {
                    logger().warn("{} oldest ephemeris blocks left out to fit the gateway message",
                                  broadcast->left_out);
                }
                logger().info("generate_agps {} {}", broadcast->blocks, broadcast->frame_size);
                // A failed publish is dropped: the next cycle sends the data again.
                auto published = co_await client->publish(*topic, std::move(broadcast->message), 0, false);
                (void)published;
            }
        }
        if (itv == 0) {
            co_await asio::post(executor, asio::use_awaitable);
        } else {
            timer.expires_after(std::chrono::seconds(std::min(itv, kLongestItv)));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

}  // namespace quorvex::agps
