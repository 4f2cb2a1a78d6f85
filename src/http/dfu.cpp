/*
 * Answers with the 4G OTA image, set as the shared body of an empty octet answer.
 */
#include <string>

#include "http/readers.hpp"
#include "http/routes.hpp"
#include "kq4g/ota.hpp"

namespace quorvex::http {

asio::awaitable<Response> get_dfu_4g(Request&) {
    Response response = octet_answer({});
    response.shared_body = kq4g::ota_image();
    co_return response;
}

}  // namespace quorvex::http
