#include "mac_table/mac_connection.hpp"

#include <chrono>

#include "json/codec.hpp"

namespace quorvex::mac_table {

std::int64_t record_time_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

util::Result<std::string> serialize_mac_connection(const MacConnection& connection) {
    // Writing into memory cannot fail; the result keeps the place for a writer that can.
    return json::to_json(connection);
}

util::Result<MacConnection> read_mac_connection(std::string_view text) { return json::from_json<MacConnection>(text); }

std::string debug_text(const MacConnection& connection) { return json::debug_text(connection); }

}  // namespace quorvex::mac_table
