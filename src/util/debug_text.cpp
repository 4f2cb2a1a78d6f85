#include "util/debug_text.hpp"

#include <fmt/format.h>

namespace quorvex::util {
namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point or -1 for a byte that
// does not start a valid sequence (then one byte is consumed).
long decode_utf8(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need = (b0 >> 5) == 0x6 ? 1 : (b0 >> 4) == 0xE ? 2 : (b0 >> 3) == 0x1E ? 3 : -1;
    if (need < 0 || i + need >= s.size()) {
        ++i;
        return -1;
    }
    long cp = b0 & (0x3F >> need);
    for (int k = 1; k <= need; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += need + 1;
    return cp;
}

// Characters with no visible form of their own: controls, format characters
// and separators that would make a printed line ambiguous.
bool invisible(long cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
           (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF;
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        long cp = decode_utf8(text, i);
        switch (cp) {
        case '"': out.append("\\\""); continue;
        case '\\': out.append("\\\\"); continue;
        case '\t': out.append("\\t"); continue;
        case '\r': out.append("\\r"); continue;
        case '\n': out.append("\\n"); continue;
        case 0: out.append("\\0"); continue;
        default: break;
        }
        if (cp < 0) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[start]));
        } else if (invisible(cp)) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out.push_back('"');
}

std::string debug_string(std::string_view text) {
    std::string out;
    append_debug_string(out, text);
    return out;
}

}  // namespace quorvex::util
