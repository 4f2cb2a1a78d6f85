#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "json/record.hpp"
#include "kqnb/records.hpp"

// GET and PUT /nb-gateways: the NB-IoT gateways as the server last heard of
// them, and the operators' description of each.
namespace quorvex::http {

struct NbGatewaysQuery {
    std::optional<bool> brief;
};

// One gateway in the brief list.
struct NbGatewayBrief {
    std::optional<kqnb::NbInfo> info;
    std::optional<kqnb::NbSensor> sensor;
    std::int64_t timestamp = 0;
};

// The full list asks the gateways for fresh state first, but never waits more
// than this for the client and its queue: a broker that is gone must not hold
// the request.
inline constexpr std::chrono::milliseconds kGatewayQueryBudget{1000};

// The brief list of the stored texts, in order; a text that is no gateway
// record is logged and left out.
std::string nb_gateways_brief(const std::vector<std::pair<std::string, std::string>>& stored);

asio::awaitable<Response> get_nb_gateways(Request& request);
asio::awaitable<Response> put_nb_gateways(Request& request);

}  // namespace quorvex::http

namespace quorvex::json {

template <>
struct Describe<http::NbGatewaysQuery> {
    static constexpr std::string_view name = "NbGatewaysQuery";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"brief", &http::NbGatewaysQuery::brief},
    };
};

template <>
struct Describe<http::NbGatewayBrief> {
    static constexpr std::string_view name = "NbGatewayBrief";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"info", &http::NbGatewayBrief::info},
        Field{"sensor", &http::NbGatewayBrief::sensor},
        Field{"timestamp", &http::NbGatewayBrief::timestamp},
    };
};

}  // namespace quorvex::json
