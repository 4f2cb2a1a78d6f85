/*
 * Reads and writes the gateway JSON records through the json codec, whose field lists are the
 * Describe specialisations, and merges one answer into a stored gateway.
 */
#include "kqnb/records.hpp"

#include "json/codec.hpp"

namespace quorvex::kqnb {

util::Result<std::vector<Input>> read_inputs(std::string_view text) { return json::from_json<std::vector<Input>>(text); }

util::Result<NbGateway> read_nb_gateway(std::string_view text) { return json::from_json<NbGateway>(text); }

std::string serialize_nb_gateway(const NbGateway& gateway) { return json::to_json(gateway); }
std::string serialize_nb_info(const NbInfo& info) { return json::to_json(info); }
std::string serialize_nb_sensor(const NbSensor& sensor) { return json::to_json(sensor); }

// Example: a stored record with freq and power, given an answer carrying only power, keeps its
// freq and takes the answer's power.
void merge_answer(NbGateway& gateway, const Input& answer, const std::optional<std::string>& downlink_topic) {
    if (answer.base) gateway.base = answer.base;
    if (answer.mqtt) {
        // The answer's block is copied first and its topic overwritten after, so a topic the
        // gateway sent never reaches the record; an absent downlink_topic stores null.
        gateway.mqtt = answer.mqtt;
        // The gateways must be pointed at the server's own downlink, whatever they think it is.
        gateway.mqtt->pub_topic = downlink_topic;
    }
    if (answer.net_if) gateway.net_if = answer.net_if;
    if (answer.wifi) gateway.wifi = answer.wifi;
    if (answer.cat1) gateway.cat1 = answer.cat1;
    if (answer.freq) gateway.freq = answer.freq;
    if (answer.power) gateway.power = answer.power;
    if (answer.info) gateway.info = answer.info;
    if (answer.sensor) gateway.sensor = answer.sensor;
}

}  // namespace quorvex::kqnb
