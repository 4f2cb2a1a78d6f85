/*
 * Builds the API's route table by registering each module's handler on its method and path. A path
 * given again, such as "/fences" for PUT and GET, reuses its parsed pattern, and each method joins
 * that path's list. The order of the calls is the order routes() reports, and within one path it
 * is the order of the allow header on a 405. No path here gets one method twice, so none of these
 * calls throws. A path with a parameter and its literal sibling, such as "/positions" and
 * "/positions/:mac", differ in segment count, so a request can match at most one of them.
 */
#include "http/routes.hpp"

#include "http/chat_rooms.hpp"
#include "http/data_traffic.hpp"
#include "http/histories.hpp"
#include "http/nb_gateways.hpp"
#include "http/positions.hpp"
#include "http/rssi_beacons.hpp"
#include "http/send_message.hpp"
#include "http/settings.hpp"
#include "http/sources.hpp"

namespace quorvex::http {

Router build_routes() {
    Router router;
    // GET before PUT: a 405 on "/white-list" allows "GET,HEAD,PUT".
    router.route(Method::get, "/white-list", get_white_list);
    router.route(Method::put, "/white-list", put_white_list);
    router.route(Method::get, "/mac-tables", get_mac_tables);
    router.route(Method::post, "/send-message", post_send_message);
    router.route(Method::post, "/send-event", post_send_event);
    router.route(Method::get, "/sse-event", get_sse_event);
    router.route(Method::get, "/positions", get_positions);
    // "/positions/" splits into "positions" and an empty segment; it is too long for "/positions",
    // and "/positions/:mac" needs a non-empty segment there, so it gets 404.
    router.route(Method::delete_, "/positions", delete_positions);
    // The handler finds the segment's text, still percent-encoded, in request.params[0].
    router.route(Method::get, "/histories/:mac", get_histories);
    router.route(Method::get, "/positions/:mac", get_position);
    // PUT comes first here, so the allow header reads "PUT,GET,HEAD".
    router.route(Method::put, "/fences", put_fences);
    router.route(Method::get, "/fences", get_fences);
    router.route(Method::put, "/areas", put_areas);
    router.route(Method::get, "/areas", get_areas);
    router.route(Method::put, "/rssi-locator-conf", put_rssi_locator_conf);
    router.route(Method::get, "/rssi-locator-conf", get_rssi_locator_conf);
    router.route(Method::get, "/rssi-beacons", get_rssi_beacons);
    router.route(Method::put, "/boundaries", put_boundaries);
    router.route(Method::get, "/boundaries", get_boundaries);
    router.route(Method::put, "/gps-limiters", put_gps_limiters);
    router.route(Method::get, "/gps-limiters", get_gps_limiters);
    router.route(Method::put, "/smooth-boundaries", put_smooth_boundaries);
    router.route(Method::get, "/smooth-boundaries", get_smooth_boundaries);
    router.route(Method::put, "/rooms", put_rooms);
    router.route(Method::get, "/rooms", get_rooms);
    router.route(Method::put, "/height-datums", put_height_datums);
    router.route(Method::get, "/height-datums", get_height_datums);
    router.route(Method::get, "/height-datums-value", get_height_datums_value);
    router.route(Method::get, "/nb-gateways", get_nb_gateways);
    router.route(Method::put, "/nb-gateways", put_nb_gateways);
    router.route(Method::put, "/rssi-stairs", put_rssi_stairs);
    router.route(Method::get, "/rssi-stairs", get_rssi_stairs_handler);
    router.route(Method::put, "/constraints", put_constraints);
    router.route(Method::get, "/constraints", get_constraints);
    router.route(Method::put, "/constraint-connectors", put_constraint_connectors);
    router.route(Method::get, "/constraint-connectors", get_constraint_connectors);
    // Two literal segments: only "/dfu/4g" itself matches.
    router.route(Method::get, "/dfu/4g", get_dfu_4g);
    router.route(Method::get, "/data-traffic", counter_handler);
    router.route(Method::post, "/sources", post_sources);
    // Three methods on one pattern; a POST here is answered 405 with "PUT,GET,HEAD,DELETE".
    router.route(Method::put, "/chat-rooms/:id", put_chat_room);
    router.route(Method::get, "/chat-rooms/:id", get_chat_room);
    router.route(Method::delete_, "/chat-rooms/:id", delete_chat_room);
    router.route(Method::get, "/chat-rooms", get_chat_rooms);
    router.route(Method::put, "/fast-switches", put_fast_switches);
    router.route(Method::get, "/fast-switches", get_fast_switches);
    return router;
}

}  // namespace quorvex::http
