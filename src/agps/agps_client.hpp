#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "db/coords.hpp"
#include "mqtt/client.hpp"
#include "util/result.hpp"

// The client of the assistance-data broker: it keeps the latest time block
// and ephemeris blocks that the broker publishes (agps/agps_data) and starts
// their periodic broadcast to the gateways (agps/broadcast).
namespace quorvex::agps {

struct AgpsOptions {
    mqtt::MqttOptions mqtt;
    std::string timep_topic;
    std::string eph_topic;  // a subscription filter
    std::uint64_t itv = 30;  // broadcast period, seconds
};

// The options the URI names: host (required) and port (1883 when none); user
// and password exactly as written, only with a user; from the query, the first
// pair of each key: `client_id` (default "quorvex-agps-" and a random number;
// empty refused, as a kept session needs a name), `timep_topic` (default
// "/TIMEP"), `eph_topic` (default from the map centre) and `itv`.
util::Result<AgpsOptions> agps_mqtt_options(std::string_view uri, db::Position2d map_center);

// "/EPH/{a}_{b}/BDS/#": the satellite grid cell of the map centre, five degrees a side.
std::string default_eph_topic(db::Position2d map_center);

// A decoded `itv` value: an optional "+" then decimal digits within 64 bits;
// anything else is the default 30.
std::uint64_t read_itv(const std::optional<std::string>& value);

// The filter with every "#" removed: a message whose topic starts with it is an ephemeris block.
std::string ephemeris_prefix(std::string_view eph_topic);

// Where a received message goes: an empty one nowhere; on the time topic
// exactly, it replaces the time block; under the prefix, it joins the
// ephemeris blocks; elsewhere nowhere.
void store_agps_message(std::string_view topic, std::string_view payload, std::string_view timep_topic,
                        std::string_view prefix);

// Starts the client when a URI is given: connects (and reconnects 5 s after
// every failure) in the background, stores what arrives and starts the
// broadcast. Returns at once; a URI that does not read or a filter the client
// cannot subscribe to is logged and starts nothing. The client lives for the
// process; the handle is returned for those who want to watch it (null when
// nothing started).
std::shared_ptr<mqtt::MqttClient> start_agps(boost::asio::any_io_executor executor,
                                             const std::optional<std::string>& uri, db::Position2d map_center);

// Ends what start_agps started, as if the process had not started it: the
// broadcast ends, the client stops and is let go, and the stored blocks are
// emptied. True when the broadcast ended within `limit`. Only tests call it,
// between cases; the server keeps the client until it exits.
bool stop_agps_for_tests(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quorvex::agps
