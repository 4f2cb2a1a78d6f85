#include "util/url_text.hpp"

#include <algorithm>
#include <cstdint>

namespace quorvex::util {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string escape_for_url_parser(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    static constexpr std::string_view refused = "\"<>`{}|\\^";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool stray_percent = c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
        if (c <= 0x20 || c >= 0x7F || refused.find(static_cast<char>(c)) != std::string_view::npos || stray_percent) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = c < 0x80             ? 1
                             : (c & 0xE0) == 0xC0 ? 2
                             : (c & 0xF0) == 0xE0 ? 3
                             : (c & 0xF8) == 0xF0 ? 4
                                                  : 0;
        std::uint32_t code = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        std::size_t k = 1;
        for (; length > 1 && k < length && i + k < bytes.size(); ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) break;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        const bool valid = length == 1 || (length > 1 && k == length && code >= smallest[length] && code <= 0x10FFFF &&
                                           !(code >= 0xD800 && code <= 0xDFFF));
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // One replacement for the longest start of a sequence that went wrong.
            out.append(replacement);
            i += std::max<std::size_t>(k, 1);
        }
    }
    return out;
}

bool valid_host_name(std::string_view encoded_host) {
    static constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i < encoded_host.size(); ++i) {
        auto c = static_cast<unsigned char>(encoded_host[i]);
        if (c == '%' && i + 2 < encoded_host.size() && is_hex(encoded_host[i + 1]) && is_hex(encoded_host[i + 2])) {
            c = static_cast<unsigned char>(digit(encoded_host[i + 1]) * 16 + digit(encoded_host[i + 2]));
            i += 2;
        } else if (c == '%') {
            return false;
        }
        if (c <= 0x20 || c >= 0x7F || forbidden.find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace quorvex::util
