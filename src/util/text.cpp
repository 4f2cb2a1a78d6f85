/*
 * These helpers work on string_views: they check and repair UTF-8, convert hexadecimal digits,
 * trim, and percent-encode and decode. valid_utf8 skips runs of ASCII a word at a time and then
 * checks each multi-byte sequence against the byte ranges allowed for its lead byte. utf8_lossy
 * decodes each sequence and keeps it only if it is complete, shortest-form and a scalar value.
 * percent_encode builds on append_hex_byte, and percent_decode builds on hex_value.
 */
#include "util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorvex::util {

bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Runs of ASCII, most of what is checked, go eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            // memcpy reads the eight bytes without any alignment or aliasing requirement. A word
            // with any high bit set leaves the fast path, and the byte loop below takes over from
            // that word's first byte.
            std::memcpy(&word, p, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        // Lead bytes 0xc0 and 0xc1 (which could only give overlong two-byte forms), 0xf5 to 0xff,
        // and stray continuation bytes 0x80 to 0xbf all reach the final else and fail.
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            if (c == 0xe0) low = 0xa0;   // overlong
            if (c == 0xed) high = 0x9f;  // surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            if (c == 0xf0) low = 0x90;   // overlong
            if (c == 0xf4) high = 0x8f;  // above U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is ill-formed.
        if (static_cast<std::size_t>(end - p) < length) return false;
        // Only the second byte has a narrowed range. E0 80 80 (an overlong U+0000) fails because
        // 0x80 < 0xa0, and ED A0 80 (U+D800) fails because 0xa0 > 0x9f.
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i) {
            if (p[i] < 0x80 || p[i] > 0xbf) return false;
        }
        p += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Length 0 marks a byte that cannot start a sequence: a continuation byte or 0xf8 and
        // above.
        std::size_t length = c < 0x80             ? 1
                             : (c & 0xE0) == 0xC0 ? 2
                             : (c & 0xF0) == 0xE0 ? 3
                             : (c & 0xF8) == 0xF0 ? 4
                                                  : 0;
        std::uint32_t code = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        std::size_t k = 1;
        // `k` counts the lead byte plus the continuation bytes taken. The loop stops at the first
        // byte that is not a continuation byte, or at the end of the input.
        for (; length > 1 && k < length && i + k < bytes.size(); ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) break;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // smallest[length] rejects overlong forms. C0 80 decodes to 0, which is below 0x80, so it
        // is invalid with k = 2 and becomes one U+FFFD. E2 82 followed by "A" stops with k = 2 and
        // also becomes one U+FFFD, and "A" is then kept.
        const bool valid = length == 1 || (length > 1 && k == length && code >= smallest[length] && code <= 0x10FFFF &&
                                           !(code >= 0xD800 && code <= 0xDFFF));
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // One replacement for the longest start of a sequence that went wrong.
            out.append(replacement);
            // A lone continuation byte has k = 1, so exactly one byte is replaced and scanning
            // goes on from the next one.
            i += std::max<std::size_t>(k, 1);
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_hex_byte(std::string& out, unsigned char byte, std::string_view digits) {
    // `digits` must have at least sixteen characters; the high nibble is written first, so 0x3f
    // gives "3f".
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
}

std::string_view trim(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    // An empty or all-blank text gives an empty view. Both trims return views into `text`, which
    // must outlive them.
    if (first == std::string_view::npos) return {};
    return trim_end(text.substr(first), blanks);
}

std::string_view trim_end(std::string_view text, std::string_view blanks) {
    const auto last = text.find_last_not_of(blanks);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string percent_encode(std::string_view text, bool (*escape)(unsigned char byte)) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // `escape` is called for every byte and must not be null.
        if (escape(byte)) {
            out.push_back('%');
            append_hex_byte(out, byte, kHexDigitsUpper);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A "%" needs two more characters, so "%4" or a trailing "%" rejects the whole text.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // The decoded byte can be anything, NUL or ill-formed UTF-8 included; nothing here checks
        // it.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace quorvex::util
