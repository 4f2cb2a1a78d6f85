/*
 * Checks how JT808 0x0200 location reports and compact kind-0x80 tm7e location frames are decoded
 * into a PositionSource, and also checks the command-line hex decoder built on top of them. Most
 * cases start from a test::Report whose defaults give a valid fixed part at 39.908692 N 116.397477
 * E. A case changes one field or the item bytes, wraps the body in a Jt808Frame and calls
 * parse_location_report. The checks then read the position data, the optional beacon and
 * engine-position lists, and the parse_0200 log lines. fe_item writes the 58-byte 0xFE item so
 * that battery, motion, quality, map id and its float fields can each be set on their own.
 */
#include "kq4g/parse_0200.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "parsers/frames.hpp"
#include "parsers/jt808/parse_808.hpp"
#include "parsers/tm7e.hpp"
#include "startup/cli.hpp"

namespace quorvex::kq4g {
namespace {

using db::PositionSource;
using db::RssiBeacon;
using parsers::jt808::Jt808Frame;
using test::hex;

// A complete 0x0200 frame of device 13800138000, serial 0x2A: alarm bit 0, status
// bit 3, 39.908692 N 116.397477 E, speed 12, direction 90, 2025-01-15 10:30:00
// +0800, then the items
//   01 04 00 00 30 39           mileage 12345
//   05 04 00 00 05 DC           height 1500 cm
//   E1 05 01 13 88 27 10        status 1, longitude +5000e-10, latitude +10000e-10
//   30 02 03                    mode 2, status 3 (no length byte)
//   F8 09 00 0065 50 C4 ...     beacons 101 (battery 80, -60 dBm) and 102 (75, -75 dBm)
//   F9 07 05 007B 002A 55       custom data 5, 12.3, 42 and battery 85
//   2B 02 AA BB                 unknown, skipped
constexpr const char* kFullReport =
    "7E 02 00 00 49 01 38 00 13 80 00 00 2A 00 00 00 01 00 00 00 08 02 60 F5 54 06 F0 15 A5 00 32 00 0C 00 5A 25 01 "
    "15 10 30 00 01 04 00 00 30 39 05 04 00 00 05 DC E1 05 01 13 88 27 10 30 02 03 F8 09 00 00 65 50 C4 00 66 4B B5 "
    "F9 07 05 00 7B 00 2A 55 2B 02 AA BB C1 7E";

// The decoded coordinates include the 0xE1 additions, +1e-6 latitude and +5e-7 longitude, and the
// height comes from the 0x05 item, 1500 cm. Speed stays NaN even though the fixed part carries 12.
// sos 1 comes from alarm bit 0, restarted from status bit 3, and battery 85 from the 0xF9 item.
constexpr const char* kFullReportText =
    "PositionSource { pd: PositionData { mac: 13800138000, ts: 1736908200000, located_by: 3, reliability: 3, sos: 1, "
    "battery: 85, area: 0, fence: 0, latitude: 39.908693, longitude: 116.3974775, height: 15.0, speed: NaN, "
    "custom_data: [5.0, 12.3, 42.0] }, moving: true, nops: None, hdop: None, restarted: true, rssi_beacons: "
    "Some([RssiBeacon { mac: 101, battery: 80, rssi: -60 }, RssiBeacon { mac: 102, battery: 75, rssi: -75 }]), "
    "vq_pds: None }";

// Only the body is read as the report. The mac given here becomes pd.mac, and the serial has no
// effect on these checks.
Jt808Frame report_frame(const test::Report& report) {
    return Jt808Frame{.msg_id = 0x0200, .mac = 13800138000, .serial = 1, .body = report.body()};
}

// This gives the default fixed part followed by the given item bytes, which the truncation cases
// use.
test::Report with_items(const char* items) {
    test::Report report;
    report.items = hex(items);
    return report;
}

// The 58-byte 0xFE item.
std::vector<std::uint8_t> fe_item(std::uint8_t battery, std::uint8_t motion, std::uint8_t quality, std::uint8_t map_id,
                                  float a = 0, float b = 0, std::uint16_t angle = 0) {
    std::vector<std::uint8_t> item(58, 0xEE);  // bytes not read are filled with noise
    // The layout after id and length 56 is: battery at 6, motion at 7, the two floats low byte
    // first at 16 and 20, the angle high byte first at 24, quality at 26 and map id at 27.
    item[0] = 0xFE;
    item[1] = 56;
    item[6] = battery;
    item[7] = motion;
    for (int i = 0; i < 4; ++i) {
        item[16 + i] = static_cast<std::uint8_t>(std::bit_cast<std::uint32_t>(a) >> (8 * i));
        item[20 + i] = static_cast<std::uint8_t>(std::bit_cast<std::uint32_t>(b) >> (8 * i));
    }
    item[24] = static_cast<std::uint8_t>(angle >> 8);
    item[25] = static_cast<std::uint8_t>(angle);
    item[26] = quality;
    item[27] = map_id;
    return item;
}

// A decode error is reported as a test failure and a default PositionSource is returned, so the
// caller's checks still run and fail instead of dereferencing an empty result.
PositionSource decode(const test::Report& report) {
    auto source = parse_location_report(report_frame(report));
    if (!source) ADD_FAILURE() << source.error().message;
    return source ? std::move(source).value() : PositionSource{};
}

// The raw bytes go through the JT808 frame parser first, so this case covers the whole path from
// wire bytes to position data.
TEST(LocationReport, FullFrameFromTheWire) {
    const auto frame = parsers::jt808::parse_frame_808(hex(kFullReport));
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(frame->msg_id, 0x0200);
    EXPECT_EQ(frame->serial, 0x2A);

    const auto source = parse_location_report(*frame);
    ASSERT_TRUE(source) << source.error().message;
    const auto& pd = source->pd;
    EXPECT_EQ(pd.mac, 13800138000u);
    EXPECT_EQ(pd.ts, 1736908200000);
    EXPECT_EQ(pd.located_by, 3);
    EXPECT_EQ(pd.reliability, 3);
    EXPECT_EQ(pd.sos, 1);
    EXPECT_EQ(pd.battery, 85);
    EXPECT_EQ(pd.area, 0);
    EXPECT_EQ(pd.fence, 0);
    EXPECT_DOUBLE_EQ(pd.latitude, 39.908693);
    EXPECT_DOUBLE_EQ(pd.longitude, 116.3974775);
    EXPECT_FLOAT_EQ(pd.height, 15.0f);
    EXPECT_TRUE(std::isnan(pd.speed));
    EXPECT_THAT(pd.custom_data, testing::ElementsAre(5.0f, 12.3f, 42.0f));
    EXPECT_TRUE(source->moving);
    EXPECT_TRUE(source->restarted);
    EXPECT_FALSE(source->nops);
    EXPECT_FALSE(source->hdop);
    ASSERT_TRUE(source->rssi_beacons);
    EXPECT_EQ(*source->rssi_beacons, (std::vector<RssiBeacon>{{101, 80, -60}, {102, 75, -75}}));
    EXPECT_FALSE(source->vq_pds);
}

// In modes 2, 3 and 5, status 1 to 5 passes to located_by unchanged. Reliability is 3 for status 2
// and 3 and 5 for status 4 and 5. For status 1 it comes from the 0xFE quality: 3 gives 2, 10 gives
// 1, and 11 or no item gives 0. Status 0 drops the coordinates, while status 6 and modes 0 and 6
// give zeros but keep them.
TEST(LocationReport, LocatedByAndReliabilityByModeAndStatus) {
    struct Case {
        int mode, status;
        int quality;  // -1: no 0xFE item, so the quality stays 255
        std::int32_t latitude;
        int located_by, reliability;
        bool coordinates_kept;
    };
    // clang-format off
    const Case cases[] = {
        // P  G  quality  raw latitude  located_by  reliability  coordinates
        {2, 0, -1, 39908692, 0, 0, false},
        {3, 1, -1, 39908692, 1, 0, true},
        {5, 1,  3, 39908692, 1, 2, true},
        {2, 1, 10, 39908692, 1, 1, true},
        {2, 1, 11, 39908692, 1, 0, true},
        {2, 2, -1, 39908692, 2, 3, true},
        {2, 3, -1, 39908692, 3, 3, true},
        {2, 4, -1, 39908692, 4, 5, true},
        {3, 5, -1, 39908692, 5, 5, true},
        {5, 6, -1, 39908692, 0, 0, true},
        {0, 3, -1, 39908692, 0, 0, true},
        {6, 3, -1, 39908692, 0, 0, true},
        {4, 3, -1, 39908692, 0, 0, false},  // engine mode without a map id: no engine position either
        {2, 3, -1, 95000000, 3, 3, false},  // out of range after the decision
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " status " << c.status << " quality " << c.quality);
        test::Report report;
        report.latitude = c.latitude;
        // The 0x30 item is three bytes with no length byte: id, mode, status.
        report.items = {0x30, static_cast<std::uint8_t>(c.mode), static_cast<std::uint8_t>(c.status)};
        if (c.quality >= 0) {
            const auto fe = fe_item(0, 0, static_cast<std::uint8_t>(c.quality), 0);
            report.items.insert(report.items.begin(), fe.begin(), fe.end());
        }
        const auto source = decode(report);
        // A quality item carries a map id, which matters only for engine modes.
        EXPECT_FALSE(source.vq_pds);
        EXPECT_EQ(source.pd.located_by, c.located_by);
        EXPECT_EQ(source.pd.reliability, c.reliability);
        // Both coordinates are checked because every drop in this table removes latitude and
        // longitude together.
        EXPECT_EQ(!std::isnan(source.pd.latitude), c.coordinates_kept);
        EXPECT_EQ(!std::isnan(source.pd.longitude), c.coordinates_kept);
    }
}

// In modes 1 and 4 with a map id, the fixed-part coordinates and height move into a single
// VqPositionData, fixed at located_by 34 and reliability 2. pd is left with NaN coordinates and
// zeros. A zero latitude still means no fix, so no engine entry is produced.
TEST(LocationReport, EngineModeTurnsTheCoordinatesIntoAnEnginePosition) {
    struct Case {
        const char* name;
        std::int32_t latitude;
        int mode;
        std::optional<db::VqPositionData> vq;
    };
    const Case cases[] = {
        {"mode 1", 39908692, 1, db::VqPositionData{7, 116.3974775, 39.908693, 15.0f, 34, 2}},
        {"mode 4", 39908692, 4, db::VqPositionData{7, 116.3974775, 39.908693, 15.0f, 34, 2}},
        // Map coordinates are not WGS-84 and are not range-checked.
        {"beyond 90", 95000000, 1, db::VqPositionData{7, 116.3974775, 95.000001, 15.0f, 34, 2}},
        {"no fix", 0, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Report report;
        report.latitude = c.latitude;
        // Map id 7 comes from the 0xFE item. 05 gives 1500 cm, or 15.0 m, and E1 adds 5e-7 to the
        // longitude and 1e-6 to the latitude, which gives 116.3974775 and 39.908693 (95.000001
        // when the latitude is 95).
        report.items = test::concat({fe_item(0, 0, 255, 7),
                                     hex("05 04 00 00 05 DC  E1 05 01 13 88 27 10"),
                                     {0x30, static_cast<std::uint8_t>(c.mode), 0x03}});
        const auto source = decode(report);
        EXPECT_TRUE(std::isnan(source.pd.latitude));
        EXPECT_TRUE(std::isnan(source.pd.longitude));
        EXPECT_EQ(source.pd.located_by, 0);
        EXPECT_EQ(source.pd.reliability, 0);
        // The no-fix case gives no engine list at all, rather than an empty one.
        ASSERT_EQ(source.vq_pds.has_value(), c.vq.has_value());
        if (!c.vq) continue;
        ASSERT_EQ(source.vq_pds->size(), 1u);
        const auto& vq = source.vq_pds->front();
        EXPECT_EQ(vq.map_id, c.vq->map_id);
        EXPECT_DOUBLE_EQ(vq.longitude, c.vq->longitude);
        EXPECT_DOUBLE_EQ(vq.latitude, c.vq->latitude);
        EXPECT_FLOAT_EQ(vq.height, c.vq->height);
        EXPECT_EQ(vq.located_by, 34);
        EXPECT_EQ(vq.reliability, 2);
    }
}

// Each case changes a default Report and checks only the fields it is about. The first case sets
// the baseline that the others depart from.
TEST(LocationReport, FixedPartAndItems) {
    struct Case {
        const char* name;
        std::function<void(test::Report&)> setup;
        std::function<void(const PositionSource&)> check;
    };
    const auto nan = [](double v) { return std::isnan(v); };
    const Case cases[] = {
        {"no items", [](test::Report&) {},
         [&](const PositionSource& s) {
             // With no 0xFE item, moving defaults to true and battery to 0, and height stays NaN
             // until a 0x05 item sets it.
             EXPECT_TRUE(s.moving);
             EXPECT_TRUE(nan(s.pd.height));
             EXPECT_EQ(s.pd.battery, 0);
             EXPECT_EQ(s.pd.located_by, 0);
             EXPECT_EQ(s.pd.reliability, 0);
             // With no items, the fixed-part millionths come through unchanged: 39908692 becomes
             // 39.908692.
             EXPECT_DOUBLE_EQ(s.pd.latitude, 39.908692);
             EXPECT_DOUBLE_EQ(s.pd.longitude, 116.397477);
             EXPECT_TRUE(s.pd.custom_data.empty());
             EXPECT_FALSE(s.rssi_beacons);
             EXPECT_FALSE(s.vq_pds);
             EXPECT_FALSE(s.restarted);
             EXPECT_EQ(s.pd.sos, 0);
             EXPECT_EQ(s.pd.mac, 13800138000u);
         }},
        {"southern and western hemispheres",
         [](test::Report& r) {
             // The coordinates are signed 32-bit millionths, so negative values give south and
             // west.
             r.latitude = -33868820;
             r.longitude = -151209296;
         },
         [](const PositionSource& s) {
             EXPECT_DOUBLE_EQ(s.pd.latitude, -33.86882);
             EXPECT_DOUBLE_EQ(s.pd.longitude, -151.209296);
         }},
        {"alarm bits 0 and 31", [](test::Report& r) { r.alarm = 0x80000001; },
         [](const PositionSource& s) { EXPECT_EQ(s.pd.sos, 3); }},
        {"alarm bit 31", [](test::Report& r) { r.alarm = 0x80000000; },
         [](const PositionSource& s) { EXPECT_EQ(s.pd.sos, 2); }},
        {"other alarm and status bits", [](test::Report& r) { r.alarm = r.status = 0x7FFFFFF6; },
         [](const PositionSource& s) {
             // 0x7FFFFFF6 clears bits 0, 3 and 31, the bits that set sos and restarted in the
             // other cases, so every other set bit leaves them alone.
             EXPECT_EQ(s.pd.sos, 0);
             EXPECT_FALSE(s.restarted);
         }},
        {"zero latitude drops both, whatever the items add",
         [](test::Report& r) {
             // A zero latitude means no fix, so both coordinates become NaN even though the 0xE1
             // item would move them off zero.
             r.latitude = 0;
             r.items = hex("E1 05 01 13 88 27 10");
         },
         [&](const PositionSource& s) {
             EXPECT_TRUE(nan(s.pd.latitude));
             EXPECT_TRUE(nan(s.pd.longitude));
         }},
        {"zero longitude drops both", [](test::Report& r) { r.longitude = 0; },
         [&](const PositionSource& s) { EXPECT_TRUE(nan(s.pd.latitude)); }},
        {"longitude beyond 180", [](test::Report& r) { r.longitude = 180000001; },
         [&](const PositionSource& s) {
             // 180000001 is just over 180 degrees, and one coordinate out of range drops both.
             EXPECT_TRUE(nan(s.pd.latitude));
             EXPECT_TRUE(nan(s.pd.longitude));
         }},
        {"negative height in centimetres", [](test::Report& r) { r.items = hex("05 04 FF FF FF 9C"); },
         [](const PositionSource& s) { EXPECT_EQ(s.pd.height, -1.0f); }},
        {"0x30 has no length byte", [](test::Report& r) { r.items = hex("30 01 05  05 04 00 00 00 64"); },
         [&](const PositionSource& s) {
             // Because 30 01 05 takes exactly three bytes, the 05 04 00 00 00 64 that follows is
             // read as 100 cm, which is 1.0 m.
             EXPECT_EQ(s.pd.height, 1.0f);
             EXPECT_TRUE(nan(s.pd.latitude));  // mode 1 is an engine mode
         }},
        {"fixed items ignore their length byte", [](test::Report& r) { r.items = hex("06 09 02  30 02 05"); },
         [](const PositionSource& s) { EXPECT_EQ(s.pd.located_by, 5); }},
        {"0x06 sets the mode alone", [](test::Report& r) { r.items = hex("E1 05 04 00 00 00 00  06 01 03"); },
         [](const PositionSource& s) {
             // E1 carries status 04 with zero additions, then 06 01 03 sets mode 3 and leaves that
             // status in place, which gives located_by 4 and reliability 5.
             EXPECT_EQ(s.pd.located_by, 4);
             EXPECT_EQ(s.pd.reliability, 5);
         }},
        {"two beacons from 4-byte entries", [](test::Report& r) { r.items = hex("F8 09 00 00 65 50 C4 00 66 4B B5"); },
         [](const PositionSource& s) {
             // F8 has its length, a 00 byte, then 4-byte entries: a two-byte id, the battery, and
             // the rssi as a signed byte, so C4 is -60 and B5 is -75.
             ASSERT_TRUE(s.rssi_beacons);
             EXPECT_EQ(*s.rssi_beacons, (std::vector<RssiBeacon>{{101, 80, -60}, {102, 75, -75}}));
         }},
        {"a 12-byte entry", [](test::Report& r) { r.items = hex("F7 0D 00 AA AA AA AA 12 34 63 AA AA AA AA 7F"); },
         [](const PositionSource& s) {
             // The entries here are 12 bytes long. Only the id 12 34 at offsets 4 and 5, the
             // battery 63 at 6 and the rssi 7F at 11 are read, and the AA bytes are passed over.
             ASSERT_TRUE(s.rssi_beacons);
             EXPECT_EQ(*s.rssi_beacons, (std::vector<RssiBeacon>{{0x1234, 0x63, 127}}));
         }},
        {"a later beacon item replaces the list",
         [](test::Report& r) { r.items = hex("F8 09 00 00 65 50 C4 00 66 4B B5  F8 05 00 00 67 10 80"); },
         [](const PositionSource& s) {
             // The second F8 item's single entry replaces the two earlier ones instead of adding
             // to them. 80 read as a signed byte is -128.
             ASSERT_TRUE(s.rssi_beacons);
             EXPECT_EQ(*s.rssi_beacons, (std::vector<RssiBeacon>{{103, 16, -128}}));
         }},
        {"an item without entries gives an empty list",
         [](test::Report& r) { r.items = hex("F8 05 00 00 65 50 C4  F8 01 00"); },
         [](const PositionSource& s) {
             // An F8 item of length 1 holds only its 00 byte, so the list is present but empty and
             // replaces the earlier entry.
             ASSERT_TRUE(s.rssi_beacons);
             EXPECT_TRUE(s.rssi_beacons->empty());
         }},
        {"0xF9 after 0xFE sets the battery",
         [](test::Report& r) {
             r.items = test::concat({fe_item(40, 1, 255, 0), hex("F9 07 05 00 7B 00 2A 55")});
         },
         [](const PositionSource& s) {
             // Whichever of 0xFE and 0xF9 comes last sets the battery. F9's 05, 007B and 002A
             // become 5, 12.3 and 42.
             EXPECT_EQ(s.pd.battery, 0x55);
             // Motion byte 1 in the 0xFE item makes moving false, while 0 keeps it true.
             EXPECT_FALSE(s.moving);
             EXPECT_THAT(s.pd.custom_data, testing::ElementsAre(5.0f, 12.3f, 42.0f));
         }},
        {"0xFE after 0xF9 sets the battery",
         [](test::Report& r) {
             r.items = test::concat({hex("F9 07 05 00 7B 00 2A 55"), fe_item(40, 0, 255, 0)});
         },
         [](const PositionSource& s) {
             EXPECT_EQ(s.pd.battery, 40);
             EXPECT_TRUE(s.moving);
         }},
        {"unknown items are skipped by length",
         [](test::Report& r) { r.items = hex("2B 02 05 04  05 04 00 00 00 C8"); },
         [](const PositionSource& s) { EXPECT_EQ(s.pd.height, 2.0f); }},
        {"an unknown item that overruns ends the items",
         [](test::Report& r) { r.items = hex("05 04 00 00 00 64  2B 09 00"); },
         [](const PositionSource& s) { EXPECT_EQ(s.pd.height, 1.0f); }},
        {"0xE1 additions add up", [](test::Report& r) { r.items = hex("E1 05 01 00 01 00 02  E1 05 01 00 01 00 02"); },
         [](const PositionSource& s) {
             // The 0xE1 additions accumulate: each item adds 2e-10 to the latitude and 1e-10 to
             // the longitude, so two items add 4e-10 and 2e-10.
             EXPECT_DOUBLE_EQ(s.pd.latitude, 39.908692 + 4e-10);
             EXPECT_DOUBLE_EQ(s.pd.longitude, 116.397477 + 2e-10);
         }},
    };
    // Each case starts from a fresh Report, so nothing set up in one case carries into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Report report;
        c.setup(report);
        c.check(decode(report));
    }
}

// A known item or a beacon entry that runs past the body fails the whole report with the reader's
// short-read error, and so does a missing length byte. An unknown item whose length overruns only
// ends the items, as shown in FixedPartAndItems.
TEST(LocationReport, BodiesThatEndEarlyFail) {
    const char* const items[] = {
        "05 04 00 00",                          // fixed item cut short
        "30 02",                                //
        "E1 05 01 00 00 00",                    //
        "F9 07 05 00 7B 00 2A",                 //
        "F8 05 00 01 02 03",                    // a beacon entry past the end
        "F7 0D 00 AA AA AA AA 12 34 63 AA AA",  //
        "2B",                                   // no length byte
        "F8",                                   //
    };
    for (const char* item : items) {
        SCOPED_TRACE(item);
        const auto source = parse_location_report(report_frame(with_items(item)));
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error().message, "failed to fill whole buffer");
    }

    // A 0xFE item one byte short of its 58 bytes fails as well.
    auto fe = fe_item(0, 0, 0, 0);
    fe.pop_back();
    test::Report report;
    report.items = fe;
    EXPECT_FALSE(parse_location_report(report_frame(report)));

    // The fixed part is 28 bytes: alarm, status, latitude, longitude, three 16-bit fields and six
    // time bytes. Every shorter body fails the same way.
    for (std::size_t size = 0; size < 28; ++size) {
        auto frame = report_frame(test::Report{});
        frame.body.resize(size);
        const auto source = parse_location_report(frame);
        ASSERT_FALSE(source) << size;
        EXPECT_EQ(source.error().message, "failed to fill whole buffer");
    }
}

// The BCD bytes are a two-digit year in 2000 to 2099, then month, day, hour, minute and second,
// read as UTC+8. Calendar rules apply, second 60 rolls into the next minute, and a nibble above 9
// is an invalid-character error. The last case shows that fields are checked in order, so the bad
// month is reported before the non-BCD day.
TEST(LocationReport, ReportTimeAtUtcPlus8) {
    struct Case {
        const char* bcd;
        std::int64_t ts;
        const char* error = nullptr;
    };
    const Case cases[] = {
        {"25 01 15 10 30 00", 1736908200000},
        {"00 01 01 00 00 00", 946656000000},
        {"99 12 31 23 59 59", 4102415999000},
        {"24 02 29 12 00 00", 1709179200000},
        {"25 01 15 10 30 60", 1736908260000},  // a leap second lands on the next minute
        {"25 02 29 12 00 00", 0, "input is out of range"},
        {"25 04 31 12 00 00", 0, "input is out of range"},
        {"25 13 01 00 00 00", 0, "input is out of range"},
        {"25 00 01 00 00 00", 0, "input is out of range"},
        {"25 01 00 00 00 00", 0, "input is out of range"},
        {"25 01 15 24 00 00", 0, "input is out of range"},
        {"25 01 15 10 60 00", 0, "input is out of range"},
        {"25 01 15 10 30 61", 0, "input is out of range"},
        {"2A 01 15 10 30 00", 0, "input contains invalid characters"},
        {"25 1A 15 10 30 00", 0, "input contains invalid characters"},
        {"25 01 15 10 30 0F", 0, "input contains invalid characters"},
        {"25 13 1A 00 00 00", 0, "input is out of range"},  // fields are checked left to right
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bcd);
        test::Report report;
        const auto bcd = hex(c.bcd);
        std::copy(bcd.begin(), bcd.end(), report.time.begin());
        const auto source = parse_location_report(report_frame(report));
        if (c.error) {
            ASSERT_FALSE(source);
            EXPECT_EQ(source.error().message, c.error);
        } else {
            ASSERT_TRUE(source) << source.error().message;
            EXPECT_EQ(source->pd.ts, c.ts);
        }
    }
}

// The lines follow decode order: first the fixed-part fields, with the latitude before the 0xE1
// addition, then lines from the items as they are read, then a later group repeating miles and
// adding battery, engine and custom fields. Height is logged in metres.
TEST(LocationReport, LogLines) {
    test::LogLines log({"quorvex::kq4g::parse_0200"}, "%v");
    ASSERT_TRUE(parse_location_report(*parsers::jt808::parse_frame_808(hex(kFullReport))));
    EXPECT_THAT(log.lines(), testing::ElementsAre(
                                 "MAC: 13800138000", "alarm: 00000001", "status: 00000008",
                                 "latitude: 39.908692, longitude: 116.397477", "speed: 12", "angle: 90",
                                 "date_str: 2025-01-15 10:30:00 +0800", "miles: 12345", "height: 15",
                                 "positioning_mode: 2", "gps_status: 3",
                                 "rssi_beacons: [RssiBeacon { mac: 101, battery: 80, rssi: -60 }, RssiBeacon { "
                                 "mac: 102, battery: 75, rssi: -75 }]",
                                 "miles: 12345", "battery: 85", "vq_map_id: None", "lat_lon_angle: (0.0, 0.0, 0.0)",
                                 "ble_id: None", "building_id: 0", "floor_id: 0", "custom_data: [5.0, 12.3, 42.0]"));
}

// A zero latitude is logged as NaN, and the time line shows the raw BCD digits, so the invalid
// month 1a appears in the log even though decoding then fails.
TEST(LocationReport, LogLinesOfOptionalValues) {
    test::LogLines log({"quorvex::kq4g::parse_0200"}, "%v");
    test::Report report;
    report.latitude = 0;
    report.time = {0x25, 0x1A, 0x01, 0x00, 0x00, 0x00};
    // The time fails after its line is written.
    EXPECT_FALSE(parse_location_report(report_frame(report)));
    EXPECT_THAT(log.lines(), testing::Contains("latitude: NaN, longitude: NaN"));
    EXPECT_THAT(log.lines(), testing::Contains("date_str: 2025-1a-01 00:00:00 +0800"));

    report = test::Report{};
    // 71 04 02 01 03 04 gives ble_id 0x0201 = 513, read high byte first, then building 3 and floor
    // 4. fe_item adds map id 7, the floats 1.5 and -2.25, and angle 270.
    report.items = test::concat({hex("71 04 02 01 03 04"), fe_item(9, 0, 3, 7, 1.5f, -2.25f, 270)});
    ASSERT_TRUE(parse_location_report(report_frame(report)));
    const auto lines = log.lines();
    EXPECT_THAT(lines, testing::Contains("ble_id: Some(513), building_id: 3, floor_id: 4"));
    EXPECT_THAT(lines, testing::Contains("vq_map_id: Some(7)"));
    EXPECT_THAT(lines, testing::Contains("lat_lon_angle: (1.5, -2.25, 270.0)"));
    // ble_id appears again on a line of its own in the later group.
    EXPECT_THAT(lines, testing::Contains("ble_id: Some(513)"));
    // With no 0xF9 item the custom data is logged as an empty list.
    EXPECT_THAT(lines, testing::Contains("custom_data: []"));
}

// From the cases, the 21 data bytes are: battery; a byte where 03 gives sos 1 and 02 or 00 give 0;
// latitude and longitude as signed millionths; height in decimetres; two unread bytes; latitude
// and longitude additions in units of 1e-10; two more unread bytes; and located_by last.
// located_by 1 gives reliability 0, and 2 to 4 give 5. Zero coordinates are kept here, but
// out-of-range ones are dropped.
TEST(CompactLocation, Kind0x80Frames) {
    struct Case {
        const char* name;
        const char* data;
        std::uint8_t located_by, reliability, battery, sos;
        double latitude, longitude;  // NaN: dropped
        float height;
        const char* error = nullptr;
    };
    const double nan = db::kNaN;
    const Case cases[] = {
        {"mode 1", "50 03 02 60 F5 54 06 F0 15 A5 00 96 00 00 27 10 13 88 00 00 01", 1, 0, 0x50, 1, 39.908693,
         116.3974775, 15.0f},
        {"mode 2, extra bytes ignored", "50 02 02 60 F5 54 06 F0 15 A5 FF F6 AA AA 00 00 00 00 AA AA 02 EE EE", 2, 5,
         0x50, 0, 39.908692, 116.397477, -1.0f},
        {"zero is a coordinate here", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 04", 4, 5, 0, 0, 0.0,
         0.0, 0.0f},
        {"latitude beyond 90", "00 00 05 A9 95 C0 06 F0 15 A5 00 00 00 00 00 00 00 00 00 00 03", 3, 5, 0, 0, nan, nan,
         0.0f},
        {"20 data bytes", "50 03 02 60 F5 54 06 F0 15 A5 00 96 00 00 27 10 13 88 00 00", 0, 0, 0, 0, 0, 0, 0,
         "failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto payload = test::concat({{0x01}, hex(c.data)});
        // The address 0x0203 becomes pd.mac.
        const auto bytes = parsers::tm7e::generate_tm7e(0x80, 0x0203, payload);
        const auto frame = parsers::tm7e::parse_tm7e(bytes);
        ASSERT_TRUE(frame);
        // Passing a timestamp makes the result repeatable. Without it the clock at decoding is
        // used, as the next test shows.
        const auto source = parse_7e_location(*frame, 1736908200123);
        if (c.error) {
            ASSERT_FALSE(source);
            EXPECT_EQ(source.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(source) << source.error().message;
        const auto& pd = source->pd;
        EXPECT_EQ(pd.mac, 0x0203u);
        EXPECT_EQ(pd.ts, 1736908200123);
        EXPECT_EQ(pd.located_by, c.located_by);
        EXPECT_EQ(pd.reliability, c.reliability);
        EXPECT_EQ(pd.battery, c.battery);
        EXPECT_EQ(pd.sos, c.sos);
        if (std::isnan(c.latitude)) {
            EXPECT_TRUE(std::isnan(pd.latitude));
            EXPECT_TRUE(std::isnan(pd.longitude));
        } else {
            EXPECT_DOUBLE_EQ(pd.latitude, c.latitude);
            EXPECT_DOUBLE_EQ(pd.longitude, c.longitude);
        }
        EXPECT_EQ(pd.height, c.height);
        EXPECT_TRUE(std::isnan(pd.speed));
        EXPECT_TRUE(pd.custom_data.empty());
        EXPECT_TRUE(source->moving);
        EXPECT_FALSE(source->restarted);
        EXPECT_FALSE(source->rssi_beacons);
        EXPECT_FALSE(source->vq_pds);
    }
}

// Reading the clock before and after the call proves the timestamp is taken during decoding, in
// milliseconds since the epoch.
TEST(CompactLocation, TimeIsTheClockAtDecoding) {
    const auto payload = test::concat({{0x01}, std::vector<std::uint8_t>(21, 0)});
    const auto bytes = parsers::tm7e::generate_tm7e(0x80, 1, payload);
    const auto frame = parsers::tm7e::parse_tm7e(bytes);
    ASSERT_TRUE(frame);
    using namespace std::chrono;
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto source = parse_7e_location(*frame);
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(source);
    EXPECT_GE(source->pd.ts, before);
    EXPECT_LE(source->pd.ts, after);
}

// decode_808_hex takes hex digits in either case with no separators and returns the decoded
// PositionSource as text. Errors come from the hex step (odd length, or a bad character with its
// position, with control characters shown as a \x escape), from frame parsing, or from the body
// reader.
TEST(HexDecode, Table) {
    std::string lower = kFullReport;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::erase(lower, ' ');
    std::string upper = kFullReport;
    std::erase(upper, ' ');
    std::string mixed = lower;
    // This one upper-case digit in the start byte of an otherwise lower-case string tests mixed
    // case.
    mixed[1] = 'E';

    struct Case {
        std::string text;
        std::string expected;
        bool ok;
    };
    const Case cases[] = {
        {upper, kFullReportText, true},
        {lower, kFullReportText, true},
        {mixed, kFullReportText, true},
        {"7E0", "Odd number of digits", false},
        {"7E0x", "Invalid character 'x' at position 3", false},
        {"g0", "Invalid character 'g' at position 0", false},
        {"7E 0", "Invalid character ' ' at position 2", false},
        {"7E\n0", "Invalid character '\\x0a' at position 2", false},
        {"7E7E", "Failed to pop xor from bytes", false},
        // A whole frame whose body is shorter than the fixed part.
        {"7E02000004000000000123000100000001247E", "failed to fill whole buffer", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto text = startup::decode_808_hex(c.text);
        ASSERT_EQ(text.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *text : text.error().message, c.expected);
    }
}

// On success parse_808_hex prints the text plus a newline. When decoding fails it prints nothing
// and returns the error instead.
TEST(HexDecode, PrintsOneLineOrNothing) {
    std::string upper = kFullReport;
    std::erase(upper, ' ');
    testing::internal::CaptureStdout();
    EXPECT_TRUE(startup::parse_808_hex(upper));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kFullReportText) + "\n");

    testing::internal::CaptureStdout();
    const auto failed = startup::parse_808_hex("7E0");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Odd number of digits");
}

}  // namespace
}  // namespace quorvex::kq4g
