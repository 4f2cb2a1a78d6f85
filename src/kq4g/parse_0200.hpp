#pragma once

#include <cstdint>

#include "db/structs.hpp"
#include "parsers/jt808/parse_808.hpp"
#include "parsers/tm7e.hpp"
#include "util/result.hpp"

// Location reports of the 4G trackers: the JT808 0x0200 body with its
// additional items, and the compact tm7e frame of kind 0x80.
namespace quorvex::kq4g {

// Six BCD bytes of a device time (year of the century 20, China Standard
// Time) as milliseconds since the Unix epoch; an error for a byte that is no
// BCD pair or a field out of range, an invalid date included.
util::Result<std::int64_t> parse_device_time(const std::uint8_t* bcd);

// Decodes `frame.body` as a location report whatever the message id. Logs its
// working values at debug level. Errors: "failed to fill whole buffer" for a
// body or item that ends early, or the date error of an invalid report time.
util::Result<db::PositionSource> parse_location_report(const parsers::jt808::Jt808Frame& frame);

// Decodes the data of a kind 0x80 frame; the frame carries no time, so `ts` is
// `now_ms`, the caller's clock reading in milliseconds since the Unix epoch.
util::Result<db::PositionSource> parse_7e_location(const parsers::tm7e::Tm7eFrame& frame, std::int64_t now_ms);
util::Result<db::PositionSource> parse_7e_location(const parsers::tm7e::Tm7eFrame& frame);

}  // namespace quorvex::kq4g
