/*
 * parse_broker_url escapes the text for a strict parser, parses it with Boost.URL, then checks the
 * host and the port. first_query_value walks the parsed query pairs in order.
 */
#include "util/url_query.hpp"

#include <boost/url/parse.hpp>

#include "util/text.hpp"
#include "util/url_text.hpp"

namespace quorvex::util {

Result<BrokerUrl> parse_broker_url(std::string_view text) {
    const std::string escaped = escape_for_url_parser(text);
    auto parsed = boost::urls::parse_uri(escaped);
    // The message is the text of Boost.URL's error code.
    if (!parsed) return make_error(parsed.error().message());
    BrokerUrl out{boost::urls::url(*parsed), {}, 1883};
    const boost::urls::url_view url = out.url;
    if (url.encoded_host().empty()) return make_error("Invalid host");
    if (url.host_type() == boost::urls::host_type::name && !valid_host_name(url.encoded_host())) {
        return make_error("invalid domain character");
    }
    // For IPv6, host_address gives the address without its brackets; a name or IPv4 host is kept
    // in its encoded form.
    out.host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.host_address())
                                                               : std::string(url.encoded_host());
    // What follows the authority must be a path; "host:12ab" is a bad port, not a host and a path.
    if (!url.encoded_path().empty() && !url.encoded_path().starts_with('/')) return make_error("invalid port number");
    if (!url.port().empty()) {
        // The length check comes before stoul, so long digit strings cannot overflow it. "99999"
        // fails on its value, and "000080" fails on its length although its value is 80.
        if (url.port().size() > 5 || std::stoul(std::string(url.port())) > 65535) {
            return make_error("invalid port number");
        }
        out.port = static_cast<std::uint16_t>(std::stoul(std::string(url.port())));
    }
    return out;
}

std::optional<std::string> first_query_value(const boost::urls::url_view& url, std::string_view key) {
    for (const auto& param : url.params()) {
        // Keys are compared after UTF-8 repair, so a key with ill-formed bytes matches only a
        // `key` that contains U+FFFD at those places.
        if (utf8_lossy(param.key) == key) return utf8_lossy(param.value);
    }
    return std::nullopt;
}

}  // namespace quorvex::util
