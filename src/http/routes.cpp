#include "http/routes.hpp"

#include "http/histories.hpp"
#include "http/positions.hpp"
#include "http/rssi_beacons.hpp"

namespace quorvex::http {

Router build_routes() {
    Router router;
    router.route(Method::get, "/mac-tables", get_mac_tables);
    router.route(Method::post, "/send-event", post_send_event);
    router.route(Method::get, "/sse-event", get_sse_event);
    router.route(Method::get, "/positions", get_positions);
    router.route(Method::delete_, "/positions", delete_positions);
    router.route(Method::get, "/histories/:mac", get_histories);
    router.route(Method::get, "/positions/:mac", get_position);
    router.route(Method::get, "/rssi-beacons", get_rssi_beacons);
    router.route(Method::get, "/height-datums-value", get_height_datums_value);
    router.route(Method::get, "/dfu/4g", get_dfu_4g);
    return router;
}

}  // namespace quorvex::http
