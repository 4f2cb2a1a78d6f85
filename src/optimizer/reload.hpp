#pragma once

#include <array>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "redis/ops.hpp"

// The settings tables of the optimizer, the beacon places and the white list,
// each brought in from its key in Redis by name.
namespace quorvex::optimizer {

// The keys reload_optimizer knows, in the order the start-up loads them.
extern const std::array<std::string_view, 8> kOptimizerSettingKeys;

// Reads the key named exactly (byte for byte) by one of kOptimizerSettingKeys,
// parses it as one whole document of the key's record type (white space may
// follow it) and hands it to the table's loader. Any other name, an absent
// key, a store error or a document that does not parse changes nothing. Logs
// nothing on any path.
boost::asio::awaitable<void> reload_optimizer(redis::Store store, std::string_view key);

// The parse and load of one key's document, without Redis: false (and no
// table changed) for a name outside the table or a document that does not
// parse.
bool load_optimizer_setting(std::string_view key, std::string_view text);

}  // namespace quorvex::optimizer
