#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

// The broker URI that every MQTT connection of the server is configured with:
// "scheme://user:password@host:port?key=value&…". Scheme and path are not used.
namespace quorvex::mqtt {

struct BrokerUri {
    std::string host;
    std::uint16_t port = 1883;
    // Set only for a non-empty user name, which goes out exactly as written in
    // the URI; the password is percent-decoded, empty when absent or not UTF-8.
    std::optional<std::string> user;
    std::string password;
    // The same password exactly as written, escapes and all, for the broker
    // whose credentials are taken literally; likewise only with a user name.
    std::string written_password;
    std::vector<std::pair<std::string, std::string>> query;  // form-decoded, in order

    // The first pair's value for `key`: a later repeat is ignored, and an empty
    // value is a value, not a reason to take a default.
    std::optional<std::string> first(std::string_view key) const;
};

// Errors: the URL parser's text, "Invalid host", "invalid domain character",
// "invalid port number".
util::Result<BrokerUri> read_broker_uri(std::string_view uri);

}  // namespace quorvex::mqtt
