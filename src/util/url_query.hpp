#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "util/result.hpp"

// Reading a broker's URI: its address, and the settings in its query.
namespace quorvex::util {

// A broker URI as the URL parser took it, with the broker's address.
struct BrokerUrl {
    boost::urls::url url;
    std::string host;
    std::uint16_t port = 1883;  // when the URI names none
};

// Parses the text as a browser-style parser would (see escape_for_url_parser);
// the scheme and path are not looked at. A URI without a host is the error
// "Invalid host"; a bad host name or port is an error of its own.
Result<BrokerUrl> parse_broker_url(std::string_view text);

// The value of the first query pair whose key is exactly `key`, percent
// escapes and "+" decoded (ill-formed UTF-8 replaced); nothing without one.
std::optional<std::string> first_query_value(const boost::urls::url_view& url, std::string_view key);

}  // namespace quorvex::util
