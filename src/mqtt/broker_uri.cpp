#include "mqtt/broker_uri.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/text.hpp"
#include "util/url_text.hpp"

namespace quorvex::mqtt {

std::optional<std::string> BrokerUri::first(std::string_view key) const {
    for (const auto& [k, v] : query) {
        if (k == key) return v;
    }
    return std::nullopt;
}

util::Result<BrokerUri> read_broker_uri(std::string_view text) {
    const std::string escaped = util::escape_for_url_parser(text);
    auto parsed = boost::urls::parse_uri(escaped);
    if (!parsed) return util::make_error(parsed.error().message());
    const boost::urls::url_view url = *parsed;
    if (url.encoded_host().empty()) return util::make_error("Invalid host");
    if (url.host_type() == boost::urls::host_type::name && !util::valid_host_name(url.encoded_host())) {
        return util::make_error("invalid domain character");
    }

    BrokerUri out;
    out.host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.host_address())
                                                               : std::string(url.encoded_host());
    // What follows the authority must be a path; "host:12ab" is a bad port, not a host and a path.
    if (!url.encoded_path().empty() && !url.encoded_path().starts_with('/')) {
        return util::make_error("invalid port number");
    }
    if (!url.port().empty()) {
        if (url.port().size() > 5 || std::stoul(std::string(url.port())) > 65535) {
            return util::make_error("invalid port number");
        }
        out.port = static_cast<std::uint16_t>(std::stoul(std::string(url.port())));
    }
    const std::string user(url.encoded_user());
    std::string password = url.has_password() ? std::string(url.password()) : std::string();
    if (util::utf8_lossy(password) != password) password.clear();
    if (!user.empty()) {
        out.user = user;
        out.password = std::move(password);
        out.written_password = url.has_password() ? std::string(url.encoded_password()) : std::string();
    }
    for (const auto& param : url.params()) {
        out.query.emplace_back(util::utf8_lossy(param.key), util::utf8_lossy(param.value));
    }
    return out;
}

}  // namespace quorvex::mqtt
