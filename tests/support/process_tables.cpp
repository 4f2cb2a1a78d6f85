/*
 * Puts the process-wide state that server start-up and settings loads fill back in its initial
 * form, so each test starts as a fresh process would, whichever tests ran before. Settings tables
 * are stored empty, settings read once at start-up are reset, handlers registered at start-up are
 * cleared with null, and traffic counters are zeroed. The result is that of resetting future
 * reports, the only step given the time limit.
 */
#include "support/process_tables.hpp"

#include <optional>
#include <vector>

#include "agps/agps_data.hpp"
#include "chat/chat_room.hpp"
#include "chat/talk_control.hpp"
#include "counter/traffic_bytes.hpp"
#include "env/env.hpp"
#include "height_datum/height_datum.hpp"
#include "kq4g/ota.hpp"
#include "kqnb/parse_7e.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/fast_switch.hpp"
#include "locator/gnss_reliability.hpp"
#include "locator/locate.hpp"
#include "locator/rssi_stair.hpp"
#include "optimizer/boundary.hpp"
#include "optimizer/fence_detector.hpp"
#include "optimizer/gps_limiter.hpp"
#include "optimizer/height_projector.hpp"
#include "optimizer/room_boundary.hpp"
#include "optimizer/rssi_locator_conf.hpp"
#include "optimizer/smooth_boundary.hpp"
#include "optimizer/white_list.hpp"
#include "redis/messaging.hpp"
#include "util/log.hpp"

namespace quorvex::test {

bool reset_process_tables(std::chrono::milliseconds limit) {
    // The settings tables, each as its snapshot reads before the first load.
    optimizer::WHITE_LIST.store(optimizer::WhiteList{});
    // An empty optional stands for no index at all.
    optimizer::AREA_INDEX.store(std::optional<optimizer::AreaIndex>{});
    optimizer::AREA_LIST.store(std::vector<optimizer::geo::Area>{});
    optimizer::FENCE_INDEX.store(std::optional<optimizer::FenceIndex>{});
    optimizer::FENCE_LIST.store(std::vector<optimizer::geo::Fence>{});
    optimizer::GPS_LIMITER_LIST.store(std::vector<optimizer::geo::Fence>{});
    optimizer::BOUNDARY_LIST.store(std::vector<optimizer::geo::Fence>{});
    optimizer::ROOM_BOUNDARIES.store(std::vector<optimizer::RoomBoundary0dJson>{});
    optimizer::RSSI_LOCATOR_CONF.store(optimizer::RssiLocatorConf{});
    optimizer::SMOOTH_BOUNDARIES.store(std::vector<optimizer::SmoothBoundaryJson>{});
    optimizer::SMOOTH_BOUNDARY_TREE.store(std::optional<optimizer::SmoothBoundaryTree>{});
    locator::FAST_SWITCHES.store(locator::FastSwitchTable{});
    locator::RSSI_STAIRS.store(std::vector<locator::RssiStair>{});
    locator::CONSTRAINT_GRAPH.store(locator::ConstraintGraph{});
    height_datum::HEIGHT_DATUM_TABLE.store(height_datum::HeightDatumMap{});
    height_datum::set_height_datum_correction(false);
    kq4g::set_ota_image({});
    agps::reset_agps_data_for_tests();
    chat::reset_chat_rooms_for_tests();
    chat::reset_talk_floors_for_tests();

    // Settings read once, at start-up in the server.
    env::reset_env_for_tests();
    // The server reads these settings only once, so without a reset a test would see the values
    // that an earlier test's environment produced.
    locator::reset_locate_settings_for_tests();
    locator::reset_gnss_reliability_for_tests();
    util::log::reset_install_for_tests();

    // What the start-up registers.
    redis::register_setting_reload(nullptr);
    redis::register_device_message_handler(nullptr);
    kqnb::register_send_message_handler(nullptr);

    // Zeroed so that the byte counts a test reads hold only its own traffic.
    counter::tcp_traffic_bytes = 0;
    counter::mqtt_traffic_bytes = 0;
    return locator::reset_future_reports_for_tests(limit);
}

}  // namespace quorvex::test
