#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvex::util {

// A listen or send address as configured: a host, a colon, then a decimal
// port of 0 to 65535 ("0.0.0.0:7100", "[::1]:80"). The host is resolved by
// whoever binds.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// "invalid socket address" without a colon, "invalid port value" for a port
// that is not such a number.
Result<HostPort> split_host_port(std::string_view text);

}  // namespace quorvex::util
