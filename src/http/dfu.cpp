#include <string>

#include "http/readers.hpp"
#include "http/routes.hpp"
#include "kq4g/ota.hpp"

namespace quorvex::http {

asio::awaitable<Response> get_dfu_4g(Request&) {
    const std::vector<std::uint8_t> image = kq4g::ota_image_copy();
    co_return octet_answer(std::string(image.begin(), image.end()));
}

}  // namespace quorvex::http
