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

// Whether a host name, as the parsed URL holds it (escapes decoded here),
// is free of the code points that no host may hold: blanks and controls,
// # % / : < > ? @ [ \ ] ^ | and anything outside ASCII (international
// names are not converted).
bool valid_host_name(std::string_view encoded_host);

// The text with every password of the URIs in it replaced by "***", for
// every text that is printed (the configuration line, log lines, error
// texts). The text may hold several URIs: one at its start, with a scheme or
// without one ("user:password@host:port"), and one at every scheme after ",",
// "|", ";" or a blank (a cluster list, the database URI's parts). A list of
// URIs without schemes is taken as one, which hides more than the passwords
// but never less. In each URI it masks the password of the user part, found
// up to the URI's last "@" so that a raw "/", "?", "#" or "," in it stays
// hidden, and the value of every query key "password" or "pass" (in any case,
// escapes in the key decoded), up to the next "&" or the URI's end. An empty
// password is left as it is.
std::string mask_uri_credentials(std::string_view text);

}  // namespace quorvex::util
