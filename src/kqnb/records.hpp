#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/coords.hpp"
#include "json/record.hpp"
#include "util/result.hpp"

// The JSON records of the NB-IoT gateways: one item of a gateway message
// (`Input`), the server's merged picture of a gateway (`NbGateway`, the value
// of the hash `nb_gateways`) and the report blocks both share. Reading is
// strict: a duplicate key, a missing required key, a value of the wrong type
// or range (a fraction in an integer field included) rejects the record and
// whatever holds it. Writing is compact with every key present, absent
// optional values as null.
namespace quorvex::kqnb {

inline constexpr std::string_view kNbGatewaysKey = "nb_gateways";

struct NbBase {
    std::string hw_ver;
    std::string sw_ver;
    std::optional<std::string> kind;
    bool operator==(const NbBase&) const = default;
};

struct NbMqtt {
    std::string url;
    std::uint16_t port = 0;
    std::string client;
    std::string user;
    std::uint8_t qos = 0;
    std::optional<std::string> pub_topic;  // the server puts its own downlink topic here
    bool operator==(const NbMqtt&) const = default;
};

struct NbNetState {
    std::string state;
    std::vector<std::uint8_t> mac;
    std::string ip;
    std::string gw;
    std::string mask;
    std::optional<std::uint8_t> static_ip;
    bool operator==(const NbNetState&) const = default;
};

// The network state's keys and the cellular ones side by side in one flat object.
struct NbNetStateCat1 {
    std::string state;
    std::vector<std::uint8_t> mac;
    std::string ip;
    std::string gw;
    std::string mask;
    std::optional<std::uint8_t> static_ip;
    std::string csq;
    std::string ccid;
    std::string cimi;
    std::string gsn;
    std::string apn;
    bool operator==(const NbNetStateCat1&) const = default;
};

struct NbFreq {
    std::vector<std::uint32_t> freq_list;
    std::uint32_t cur_freq = 0;
    bool operator==(const NbFreq&) const = default;
};

struct NbPower {
    std::int32_t val = 0;
    bool operator==(const NbPower&) const = default;
};

struct NbInfo {
    std::optional<std::string> name;
    std::optional<db::Position3d> position;
    bool operator==(const NbInfo&) const = default;
};

struct NbSensor {
    std::int64_t high = 0;  // decimetres
    bool operator==(const NbSensor&) const = default;
};

// One item of a gateway message.
struct Input {
    std::uint32_t cmd = 0;
    std::optional<std::string> data;  // hexadecimal: a device frame (100) or a send-message request (65535)
    std::optional<NbBase> base;
    std::optional<NbNetStateCat1> cat1;
    std::optional<NbNetState> wifi;
    std::optional<NbNetState> net_if;
    std::optional<NbMqtt> mqtt;
    std::optional<NbFreq> freq;
    std::optional<NbPower> power;
    std::optional<NbInfo> info;
    std::optional<NbSensor> sensor;
    std::optional<std::int32_t> type;
    std::optional<std::int32_t> status;
    bool operator==(const Input&) const = default;
};

// The stored state of one gateway.
struct NbGateway {
    std::string id;
    std::int64_t timestamp = 0;  // ms of the last merge
    std::optional<NbBase> base;
    std::optional<NbMqtt> mqtt;
    std::optional<NbNetState> net_if;
    std::optional<NbNetState> wifi;
    std::optional<NbNetStateCat1> cat1;
    std::optional<NbFreq> freq;
    std::optional<NbPower> power;
    std::optional<NbInfo> info;
    std::optional<NbSensor> sensor;
    bool operator==(const NbGateway&) const = default;
};

// A whole gateway message: a JSON array of items; one bad item rejects all.
util::Result<std::vector<Input>> read_inputs(std::string_view text);
util::Result<NbGateway> read_nb_gateway(std::string_view text);

std::string serialize_nb_gateway(const NbGateway& gateway);
std::string serialize_nb_info(const NbInfo& info);
std::string serialize_nb_sensor(const NbSensor& sensor);

// Merges one answer into the stored record block by block: a block the answer
// carries replaces the stored one whole, the others stay. The `mqtt` block's
// topic becomes `downlink_topic` (absent when no gateway broker is set up).
// The time stamp and the height-datum step are the caller's.
void merge_answer(NbGateway& gateway, const Input& answer, const std::optional<std::string>& downlink_topic);

}  // namespace quorvex::kqnb

namespace quorvex::json {

template <>
struct Describe<kqnb::NbBase> {
    static constexpr std::string_view name = "NbBase";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"hw_ver", &kqnb::NbBase::hw_ver},
        Field{"sw_ver", &kqnb::NbBase::sw_ver},
        Field{"kind", &kqnb::NbBase::kind},
    };
};

template <>
struct Describe<kqnb::NbMqtt> {
    static constexpr std::string_view name = "NbMqtt";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"url", &kqnb::NbMqtt::url},
        Field{"port", &kqnb::NbMqtt::port},
        Field{"client", &kqnb::NbMqtt::client},
        Field{"user", &kqnb::NbMqtt::user},
        Field{"qos", &kqnb::NbMqtt::qos},
        Field{"pub_topic", &kqnb::NbMqtt::pub_topic},
    };
};

template <>
struct Describe<kqnb::NbNetState> {
    static constexpr std::string_view name = "NbNetState";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"state", &kqnb::NbNetState::state},
        Field{"mac", &kqnb::NbNetState::mac},
        Field{"ip", &kqnb::NbNetState::ip},
        Field{"gw", &kqnb::NbNetState::gw},
        Field{"mask", &kqnb::NbNetState::mask},
        Field{"static_ip", &kqnb::NbNetState::static_ip},
    };
};

// A flat object only: the network state's keys sit at its own level.
template <>
struct Describe<kqnb::NbNetStateCat1> {
    static constexpr std::string_view name = "NbNetStateCat1";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"state", &kqnb::NbNetStateCat1::state},
        Field{"mac", &kqnb::NbNetStateCat1::mac},
        Field{"ip", &kqnb::NbNetStateCat1::ip},
        Field{"gw", &kqnb::NbNetStateCat1::gw},
        Field{"mask", &kqnb::NbNetStateCat1::mask},
        Field{"static_ip", &kqnb::NbNetStateCat1::static_ip},
        Field{"csq", &kqnb::NbNetStateCat1::csq},
        Field{"ccid", &kqnb::NbNetStateCat1::ccid},
        Field{"cimi", &kqnb::NbNetStateCat1::cimi},
        Field{"gsn", &kqnb::NbNetStateCat1::gsn},
        Field{"apn", &kqnb::NbNetStateCat1::apn},
    };
};

template <>
struct Describe<kqnb::NbFreq> {
    static constexpr std::string_view name = "NbFreq";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"freq_list", &kqnb::NbFreq::freq_list},
        Field{"cur_freq", &kqnb::NbFreq::cur_freq},
    };
};

template <>
struct Describe<kqnb::NbPower> {
    static constexpr std::string_view name = "NbPower";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"val", &kqnb::NbPower::val},
    };
};

template <>
struct Describe<kqnb::NbInfo> {
    static constexpr std::string_view name = "NbInfo";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"name", &kqnb::NbInfo::name},
        Field{"position", &kqnb::NbInfo::position},
    };
};

template <>
struct Describe<kqnb::NbSensor> {
    static constexpr std::string_view name = "NbSensor";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"high", &kqnb::NbSensor::high},
    };
};

template <>
struct Describe<kqnb::Input> {
    static constexpr std::string_view name = "Input";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"cmd", &kqnb::Input::cmd},
        Field{"data", &kqnb::Input::data},
        Field{"base", &kqnb::Input::base},
        Field{"cat1", &kqnb::Input::cat1},
        Field{"wifi", &kqnb::Input::wifi},
        Field{"net_if", &kqnb::Input::net_if},
        Field{"mqtt", &kqnb::Input::mqtt},
        Field{"freq", &kqnb::Input::freq},
        Field{"power", &kqnb::Input::power},
        Field{"info", &kqnb::Input::info},
        Field{"sensor", &kqnb::Input::sensor},
        Field{"type", &kqnb::Input::type},
        Field{"status", &kqnb::Input::status},
    };
};

template <>
struct Describe<kqnb::NbGateway> {
    static constexpr std::string_view name = "NbGateway";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"id", &kqnb::NbGateway::id},
        Field{"timestamp", &kqnb::NbGateway::timestamp},
        Field{"base", &kqnb::NbGateway::base},
        Field{"mqtt", &kqnb::NbGateway::mqtt},
        Field{"net_if", &kqnb::NbGateway::net_if},
        Field{"wifi", &kqnb::NbGateway::wifi},
        Field{"cat1", &kqnb::NbGateway::cat1},
        Field{"freq", &kqnb::NbGateway::freq},
        Field{"power", &kqnb::NbGateway::power},
        Field{"info", &kqnb::NbGateway::info},
        Field{"sensor", &kqnb::NbGateway::sensor},
    };
};

}  // namespace quorvex::json
