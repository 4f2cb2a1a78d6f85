#pragma once

#include <string>
#include <string_view>

namespace quorvex::util {

// Percent-encodes what a browser-style (WHATWG) URL parser takes raw and
// encodes itself, but an RFC 3986 parser refuses: blanks, control and
// non-ASCII bytes, the characters " < > ` { } | \ ^, and a "%" that starts no
// escape. Run before Boost.URL, the parsed URL then holds what the lenient
// parser would hold, and its decoded query pairs are the same.
std::string escape_for_url_parser(std::string_view text);

// Decoded query text as form pairs read it: a byte sequence that is not
// UTF-8 becomes U+FFFD, so what the URL names is always valid text.
std::string utf8_lossy(std::string_view bytes);

// Whether a host name, as the parsed URL holds it (escapes decoded here),
// is free of the code points that no host may hold: blanks and controls,
// # % / : < > ? @ [ \ ] ^ | and anything outside ASCII (international
// names are not converted).
bool valid_host_name(std::string_view encoded_host);

}  // namespace quorvex::util
