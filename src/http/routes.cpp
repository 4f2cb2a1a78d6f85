#include "http/routes.hpp"

namespace quorvex::http {

Router build_routes() {
    Router router;
    router.route(Method::post, "/send-event", post_send_event);
    router.route(Method::get, "/sse-event", get_sse_event);
    router.route(Method::get, "/dfu/4g", get_dfu_4g);
    return router;
}

}  // namespace quorvex::http
