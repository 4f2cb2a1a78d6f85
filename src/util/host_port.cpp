/*
 * Splits a configured address at its last colon into a host and a decimal port, and drops one pair
 * of square brackets around the host so IPv6 literals like "[::1]:80" parse.
 */
#include "util/host_port.hpp"

#include <charconv>

namespace quorvex::util {

Result<HostPort> split_host_port(std::string_view text) {
    // The last colon is used so that colons inside an IPv6 host stay in the host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return make_error("invalid socket address");
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc{} || end != port.data() + port.size()) {
        return make_error("invalid port value");
    }
    return HostPort{std::string(host), value};
}

}  // namespace quorvex::util
