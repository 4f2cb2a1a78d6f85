// NB device frames decoded without the network: every report mode's layout,
// the satellite and engine grading, beacons, flags, and the commands that are
// no report.
#include "kqnb/device_frame.hpp"

#include <cmath>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kqnb/nb_frames.hpp"
#include "support/log_lines.hpp"

namespace quorvex::kqnb {
namespace {

using namespace frames;
using ::testing::ElementsAre;

// Map 1's thresholds read the engine quality back: below 36 gives 4, below 41
// gives 3, below 151 gives 2, below 255 gives 1, 255 gives 0.
optimizer::VqTables grading_tables() {
    // Thresholds for map 1 only; other maps have none in these tables.
    optimizer::VqTables tables;
    tables.reliabilities[1] = {255, 151, 41, 36};
    return tables;
}

// Wraps data in a frame with command `cmd`, decodes it and keeps only the position source; tables
// stays null unless a test grades engine fixes.
std::optional<db::PositionSource> decode(std::uint8_t cmd, const Bytes& data, const optimizer::VqTables* tables = nullptr) {
    return decode_nb_device_frame(frame(cmd, data), tables).source;
}

TEST(NbDeviceFrame, SatelliteModesGradeByGAndSd) {
    struct Case {
        std::uint8_t mode;
        std::uint8_t g;
        std::uint8_t sd;
        std::uint8_t located_by;
        std::uint8_t reliability;
    };
    // Mode 8 grades one step lower than mode 3: G 1 with sd 3, 10 and 11 gives 3, 2 and 1 in mode
    // 3, but 2, 1 and 0 in mode 8. G 2 and 3 give 3 whatever sd is, G 7 and 255 give 5, and
    // located_by equals G in every row.
    const Case cases[] = {
        {3, 1, 3, 1, 3}, {3, 1, 10, 1, 2}, {3, 1, 11, 1, 1},  // mode 3 grades G 1 one step higher
        {8, 1, 3, 1, 2}, {8, 1, 10, 1, 1}, {8, 1, 11, 1, 0},
        {3, 2, 50, 2, 3}, {3, 3, 50, 3, 3}, {3, 7, 0, 7, 5}, {8, 255, 0, 255, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " G " << int(c.g) << " sd " << int(c.sd));
        Bytes data = mode3(22500000, 113900000, c.g, c.sd);
        // The mode 8 layout ends with a beacon count, so a count of zero is appended.
        if (c.mode == 8) beacons(data, {});
        auto source = decode(c.mode, data);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->pd.located_by, c.located_by);
        EXPECT_EQ(source->pd.reliability, c.reliability);
        // Raw coordinates are millionths of a degree: 22500000 gives 22.5.
        EXPECT_DOUBLE_EQ(source->pd.latitude, 22.5);
        EXPECT_DOUBLE_EQ(source->pd.longitude, 113.9);
    }
}

TEST(NbDeviceFrame, ReportHeadAndSatelliteCoordinates) {
    // The extensions add ten-billionths of a degree: 2500 to the latitude and 5000 to the
    // longitude. The height -123 reads as -12.3 m because flag bit 7 is set.
    auto source = decode(3, mode3(22500000, -113900000, 2, 0, 0x80, -123, 5000, 2500));
    ASSERT_TRUE(source);
    const auto& pd = source->pd;
    // mac 258 and battery 80 come from the defaults of the frame helpers.
    EXPECT_EQ(pd.mac, 258u);
    EXPECT_EQ(pd.ts, kReportTs);
    EXPECT_EQ(pd.battery, 80);
    EXPECT_DOUBLE_EQ(pd.latitude, 22.5 + 2500 / 10000000000.0);
    EXPECT_DOUBLE_EQ(pd.longitude, -113.9 + 5000 / 10000000000.0);
    EXPECT_FLOAT_EQ(pd.height, -12.3f);
    EXPECT_TRUE(std::isnan(pd.speed));
    EXPECT_TRUE(source->moving);
    EXPECT_FALSE(source->restarted);
    EXPECT_FALSE(source->vq_pds);
    EXPECT_FALSE(source->rssi_beacons);
    EXPECT_FALSE(source->nops);

    // G 0: no fix whatever the coordinates say.
    auto none = decode(3, mode3(22500000, 113900000, 0, 0));
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::isnan(none->pd.latitude));
    EXPECT_EQ(none->pd.located_by, 0);
}

TEST(NbDeviceFrame, ZeroCoordinatesAndTheRangeCheck) {
    // Modes 3 and 8: both raw values 0 mean no fix, extensions or not; the
    // reliability of G stays.
    auto zero = decode(3, mode3(0, 0, 2, 0, 0, 0, 7, 7));
    ASSERT_TRUE(zero);
    EXPECT_TRUE(std::isnan(zero->pd.latitude));
    EXPECT_TRUE(std::isnan(zero->pd.longitude));
    EXPECT_EQ(zero->pd.located_by, 0);
    EXPECT_EQ(zero->pd.reliability, 3);

    // A latitude of 91 is out of range, so both coordinates are dropped and located_by becomes 0.
    auto far = decode(3, mode3(91000000, 10000000, 2, 0));
    ASSERT_TRUE(far);
    EXPECT_TRUE(std::isnan(far->pd.latitude));
    EXPECT_TRUE(std::isnan(far->pd.longitude));
    EXPECT_EQ(far->pd.located_by, 0);

    // Mode 18 has no zero rule: the extensions are the coordinates. It also
    // carries an engine fix.
    Bytes data = head(0x80);
    put32(data, 22500000);
    put32(data, 113900000);
    data.push_back(30);           // q
    put16(data, 25);              // height 2.5 m
    data.push_back(1);            // map id
    put32(data, 0);
    put32(data, 0);
    // Status G 2 with extensions 300 and 200: mode 18 takes its satellite coordinates from these
    // alone (200 and 300 ten-billionths), while the first pair becomes the engine fix.
    status(data, 2, 300, 200, 0);
    beacons(data, {});
    const auto tables = grading_tables();
    auto both = decode(18, data, &tables);
    ASSERT_TRUE(both);
    EXPECT_DOUBLE_EQ(both->pd.latitude, 200 / 10000000000.0);
    EXPECT_DOUBLE_EQ(both->pd.longitude, 300 / 10000000000.0);
    EXPECT_EQ(both->pd.located_by, 2);
    ASSERT_TRUE(both->vq_pds);
    ASSERT_EQ(both->vq_pds->size(), 1u);
    const auto& vq = both->vq_pds->front();
    EXPECT_EQ(vq.map_id, 1);
    EXPECT_DOUBLE_EQ(vq.latitude, 22.5);
    EXPECT_DOUBLE_EQ(vq.longitude, 113.9);
    EXPECT_FLOAT_EQ(vq.height, 2.5f);
    // Engine fixes are marked 34; q 30 is below 36, so map 1 grades it 4.
    EXPECT_EQ(vq.located_by, 34);
    EXPECT_EQ(vq.reliability, 4);  // q 30
}

TEST(NbDeviceFrame, EngineQualityOfTwoBytes) {
    const auto tables = grading_tables();
    struct Case {
        std::uint8_t a, b, reliability;
    };
    // 255 stands for "no value"; the mean is taken without 8-bit overflow.
    const Case cases[] = {{255, 40, 3}, {40, 255, 3}, {30, 41, 4}, {255, 255, 0}, {200, 100, 2}};
    // A 255 is skipped, so 255 and 40 grade as 40, giving 3; otherwise the mean is used, and 30
    // and 41 fall below 36, giving 4. For 200 and 100 the mean is 150, giving 2, while an 8-bit
    // sum would wrap to 44 and give a mean of 22, grade 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.a) << " and " << int(c.b));
        auto source = decode(4, mode4(22500000, 113900000, c.a, c.b, 1), &tables);
        ASSERT_TRUE(source);
        ASSERT_TRUE(source->vq_pds);
        EXPECT_EQ(source->vq_pds->front().reliability, c.reliability);
        // In mode 4 the quality bytes feed only the engine fix, so the satellite position stays
        // empty.
        EXPECT_EQ(source->pd.located_by, 0);
        EXPECT_TRUE(std::isnan(source->pd.latitude));
    }
    // A map without thresholds grades 0; so does a process without tables.
    auto other_map = decode(4, mode4(22500000, 113900000, 30, 30, 2), &tables);
    ASSERT_TRUE(other_map);
    EXPECT_EQ(other_map->vq_pds->front().reliability, 0);
}

TEST(NbDeviceFrame, EngineFixOutOfRangeKeepsItsCoordinatesWithReliabilityZero) {
    const auto tables = grading_tables();
    // An engine latitude of 95 is out of range: the fix keeps its coordinates but grades 0,
    // although q 10 would give 4. Height 15 reads as 1.5 m because flag bit 7 is set.
    Bytes data = head(0x80);
    put32(data, 95000000);
    put32(data, 113900000);
    data.push_back(10);  // q
    put16(data, 15);
    data.push_back(1);
    zeros(data, 8);
    beacons(data, {});
    auto source = decode(15, data, &tables);
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->vq_pds);
    EXPECT_DOUBLE_EQ(source->vq_pds->front().latitude, 95.0);
    EXPECT_EQ(source->vq_pds->front().reliability, 0);
    EXPECT_EQ(source->vq_pds->front().located_by, 34);
    EXPECT_FLOAT_EQ(source->pd.height, 1.5f);
    EXPECT_TRUE(std::isnan(source->pd.latitude));
    EXPECT_EQ(source->pd.located_by, 0);
}

TEST(NbDeviceFrame, HeightOnlyWithFlagBit7AndNeverInMode9) {
    // Mode 9 with flag bit 7 set still has no height, neither in pd nor in the engine fix.
    Bytes mode9 = head(0x80);
    put32(mode9, 22500000);
    put32(mode9, 113900000);
    put(mode9, {40, 40, 1});
    zeros(mode9, 8);
    beacons(mode9, {});
    auto nine = decode(9, mode9);
    ASSERT_TRUE(nine);
    EXPECT_TRUE(std::isnan(nine->pd.height));
    EXPECT_TRUE(std::isnan(nine->vq_pds->front().height));

    Bytes mode16 = head(0x00);
    put16(mode16, 100);
    beacons(mode16, {});
    auto sixteen = decode(16, mode16);
    ASSERT_TRUE(sixteen);
    EXPECT_TRUE(std::isnan(sixteen->pd.height));
    // Data byte 7 is the head's flags byte; setting bit 7 makes the same 100 read as 10.0 m.
    mode16[7] = 0x80;
    EXPECT_FLOAT_EQ(decode(16, mode16)->pd.height, 10.0f);
}

TEST(NbDeviceFrame, FlagsGiveSosAndMoving) {
    struct Case {
        std::uint8_t flags, sos;
        bool moving;
    };
    // Flag 0x10 marks the tracker as still, so 0x10 and 0x12 give moving false. 0x02, 0x22 and
    // 0x40 give SOS 1, while 0x03 gives 0.
    const Case cases[] = {{0x00, 0, true}, {0x12, 1, false}, {0x40, 1, true}, {0x02, 1, true},
                          {0x10, 0, false}, {0x80, 0, true}, {0x22, 1, true}, {0x03, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << int(c.flags));
        Bytes data = head(c.flags);
        beacons(data, {});
        auto source = decode(2, data);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->pd.sos, c.sos);
        EXPECT_EQ(source->moving, c.moving);
        EXPECT_TRUE(std::isnan(source->pd.height));  // mode 2 has no height field
        EXPECT_EQ(source->pd.located_by, 0);
    }
}

TEST(NbDeviceFrame, BeaconsInFrameOrderAndACountOfZeroGivesNone) {
    Bytes data = head();
    // A count of 2, then four bytes per beacon: 01 02 is id 258, C4 read as signed is -60, and 5A
    // is 90; FF FF is 65535.
    put(data, {2, 0x01, 0x02, 0xC4, 0x5A, 0xFF, 0xFF, 0x00, 0x00});
    auto source = decode(2, data);
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->rssi_beacons);
    EXPECT_THAT(*source->rssi_beacons,
                ElementsAre(db::RssiBeacon{258, 90, -60}, db::RssiBeacon{65535, 0, 0}));

    Bytes empty = head();
    beacons(empty, {});
    auto none = decode(2, empty);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->rssi_beacons) << "absent, not an empty list";
}

TEST(NbDeviceFrame, Mode20CarriesSatelliteCountAndDilution) {
    Bytes data = head();
    put32(data, 22500000);
    put32(data, 113900000);
    data.push_back(30);
    put16(data, 0);
    data.push_back(1);
    put32(data, 22400000);
    put32(data, 113800000);
    // Status G 1 with sd 5 and zero extensions, so the second coordinate pair (22.4) becomes the
    // position.
    status(data, 1, 0, 0, 5);
    put(data, {9, 12});
    beacons(data, {{7, -70, 50}});
    auto source = decode(20, data);
    ASSERT_TRUE(source);
    // The two bytes after the status, 9 and 12, are the satellite count and the dilution.
    EXPECT_EQ(source->nops, std::optional<std::uint8_t>(9));
    EXPECT_EQ(source->hdop, std::optional<std::uint8_t>(12));
    EXPECT_EQ(source->pd.reliability, 1);  // G 1, sd 5 outside mode 3
    EXPECT_DOUBLE_EQ(source->pd.latitude, 22.4);
    ASSERT_TRUE(source->rssi_beacons);
    EXPECT_EQ(source->rssi_beacons->size(), 1u);
}

TEST(NbDeviceFrame, EveryModeNeedsItsWholeLayoutIncludingEachBeacon) {
    // Data lengths without beacons; the beacon count sits in the last byte.
    struct Case {
        std::uint8_t mode;
        std::size_t length;
        bool beacons;
    };
    // Lengths include the head. Beacon modes end in a count byte, set to 1 and followed by one
    // 4-byte beacon.
    const Case cases[] = {{2, 9, true},   {3, 28, false}, {4, 41, false}, {8, 29, true},  {9, 28, true},
                          {15, 29, true}, {16, 11, true}, {18, 35, true}, {20, 37, true}, {21, 31, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode));
        Bytes data = head();
        data.resize(c.length, 0);
        if (c.beacons) {
            data.back() = 1;
            put(data, {0, 1, 0xC4, 50});
        }
        // The exact length and one extra byte both decode; one byte short, cutting into the beacon
        // or the layout, fails.
        EXPECT_TRUE(decode(c.mode, data));
        Bytes longer = data;
        longer.push_back(0xAB);  // bytes after the layout are ignored
        EXPECT_TRUE(decode(c.mode, longer));
        data.pop_back();
        EXPECT_FALSE(decode(c.mode, data));
    }
}

TEST(NbDeviceFrame, AnInvalidTimeOrFrameGivesNothing) {
    test::LogLines logs({"quorvex::kqnb::parse_7e"});
    Bytes data = mode3(22500000, 113900000, 2, 0);
    // Data byte 1 is a BCD month; 13 makes the time invalid, so the frame gives nothing and
    // nothing is logged.
    data[1] = 0x13;  // month 13
    EXPECT_FALSE(decode(3, data));
    EXPECT_TRUE(logs.lines().empty());

    Bytes broken = frame(3, mode3(22500000, 113900000, 2, 0));
    // Inverting the last byte makes the CRC check fail, which is logged as an error.
    broken.back() ^= 0xFF;
    auto outcome = decode_nb_device_frame(broken, nullptr);
    EXPECT_FALSE(outcome.source);
    EXPECT_THAT(logs.lines(), ElementsAre("error quorvex::kqnb::parse_7e: crc check failed"));
}

TEST(NbDeviceFrame, ResultCommandsBecomeEventsAndOthersAreOnlyLogged) {
    test::LogLines logs({"quorvex::kqnb::parse_7e"});
    // Command 6 with data 01 gives a kq2-dr event carrying the frame's mac and success true;
    // command 12 with data 02 gives a kq2-or event with success false.
    auto ok = decode_nb_device_frame(frame(6, {1}), nullptr);
    ASSERT_TRUE(ok.event);
    EXPECT_EQ(ok.event->id, db::event_id("kq2-dr"));
    EXPECT_EQ(std::string(ok.event->data.begin(), ok.event->data.end()), R"({"mac":258,"success":true})");
    EXPECT_FALSE(ok.source);

    auto failed = decode_nb_device_frame(frame(12, {2}, 70000, 5), nullptr);
    ASSERT_TRUE(failed.event);
    EXPECT_EQ(failed.event->id, db::event_id("kq2-or"));
    EXPECT_EQ(std::string(failed.event->data.begin(), failed.event->data.end()), R"({"mac":70000,"success":false})");

    // Without a data byte no event is made and an error is logged; command 7 is only logged. The
    // log holds each response in call order.
    auto empty = decode_nb_device_frame(frame(6, {}), nullptr);
    EXPECT_FALSE(empty.event);
    auto other = decode_nb_device_frame(frame(7, {1, 2}), nullptr);
    EXPECT_FALSE(other.event);
    EXPECT_FALSE(other.source);
    EXPECT_THAT(logs.lines(), ElementsAre("info quorvex::kqnb::parse_7e: parse_7e_response: 6",
                                          "info quorvex::kqnb::parse_7e: parse_7e_response: 12",
                                          "info quorvex::kqnb::parse_7e: parse_7e_response: 6",
                                          "error quorvex::kqnb::parse_7e: failed to fill whole buffer",
                                          "info quorvex::kqnb::parse_7e: parse_7e_response: 7"));
}

TEST(NbDeviceFrame, CustomValuesAreFourLittleEndianFloats) {
    Bytes data(8, 0xEE);  // not read, not even as a time
    // The values follow as four 4-byte floats, after the 8 bytes that are skipped.
    for (float value : {1.5f, -2.25f, std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
        const std::size_t at = data.size();
        data.resize(at + 4);
        std::memcpy(data.data() + at, &value, 4);  // the host is little-endian, as the frame
    }
    auto outcome = decode_nb_device_frame(frame(17, data, 42), nullptr);
    EXPECT_FALSE(outcome.source);
    ASSERT_TRUE(outcome.custom);
    EXPECT_EQ(outcome.custom->mac, 42u);
    // NaN becomes null in the JSON, and 1e30 keeps its short form.
    EXPECT_EQ(custom_values_json(outcome.custom->values), "[1.5,-2.25,null,1e30]");

    // With the last float one byte short, the frame gives no custom values.
    data.pop_back();
    EXPECT_FALSE(decode_nb_device_frame(frame(17, data, 42), nullptr).custom);
}

}  // namespace
}  // namespace quorvex::kqnb
