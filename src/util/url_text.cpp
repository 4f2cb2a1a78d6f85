/*
 * Three tools handle broker URI text. escape_for_url_parser percent-escapes every byte that a
 * strict parser refuses, so that input a browser-style parser accepts still parses.
 * valid_host_name checks a host after decoding its escapes. mask_uri_credentials splits a text
 * into URIs at each scheme start and masks in each one the userinfo password and the values of
 * "password" and "pass" query keys with "***".
 */
#include "util/url_text.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/text.hpp"

namespace quorvex::util {

namespace {

bool is_hex(char c) { return hex_value(c) >= 0; }

}  // namespace

std::string escape_for_url_parser(std::string_view text) {
    static constexpr std::string_view refused = "\"<>`{}|\\^";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A "%" that does not begin a two-digit escape becomes "%25": "%zz" turns into "%25zz",
        // while "%41" is kept.
        const bool stray_percent = c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
        // Controls, space, DEL, every non-ASCII byte on its own ("é" as C3 A9 gives "%C3%A9") and
        // the refused characters are escaped with upper-case digits.
        if (c <= 0x20 || c >= 0x7F || refused.find(static_cast<char>(c)) != std::string_view::npos || stray_percent) {
            out.push_back('%');
            append_hex_byte(out, c, kHexDigitsUpper);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool valid_host_name(std::string_view encoded_host) {
    static constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
    // The lambda is only applied after is_hex, so `c | 0x20` just lower-cases a letter.
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i < encoded_host.size(); ++i) {
        auto c = static_cast<unsigned char>(encoded_host[i]);
        // An escape is decoded before the forbidden check, so "%2F" is refused like "/"; a "%"
        // without two hex digits is refused outright.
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

namespace {

constexpr std::string_view kMask = "***";

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool uri_separator(char c) { return c == ',' || c == '|' || c == ';' || c == ' ' || c == '\t'; }

// Where each URI's scheme begins: letters, digits, "+", "-", "." before "://",
// starting with a letter at the text's start or after a separator. A "://"
// inside a password (preceded by ":" or "@") starts nothing.
std::vector<std::size_t> uri_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t marker = text.find("://"); marker != std::string_view::npos;
         marker = text.find("://", marker + 3)) {
        std::size_t begin = marker;
        while (begin > 0 && scheme_char(text[begin - 1])) --begin;
        if (begin == marker) continue;
        const char first = text[begin];
        if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) continue;
        if (begin > 0 && !uri_separator(text[begin - 1])) continue;
        starts.push_back(begin);
    }
    return starts;
}

bool secret_key(std::string_view encoded_key) {
    auto key = percent_decode(encoded_key);
    // An ill-formed escape leaves the key as written. Only ASCII is lower-cased, so "PassWord" and
    // "pa%73s" both count as secret.
    std::string lowered = key ? *key : std::string(encoded_key);
    for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lowered == "password" || lowered == "pass";
}

// Where the part after "scheme://" begins; 0 for a URI written without a
// scheme ("user:password@host:port", "host:port?password=..."), so that a
// "://" inside its password is not taken for one.
std::size_t authority_start(std::string_view uri) {
    std::size_t i = 0;
    while (i < uri.size() && scheme_char(uri[i])) ++i;
    const bool letter_first = !uri.empty() && ((uri[0] >= 'a' && uri[0] <= 'z') || (uri[0] >= 'A' && uri[0] <= 'Z'));
    if (i > 0 && letter_first && uri.substr(i, 3) == "://") return i + 3;
    return 0;
}

std::string mask_one_uri(std::string_view uri) {
    std::string out(uri);
    const std::size_t authority = authority_start(uri);
    const std::size_t at = out.rfind('@');
    if (at != std::string::npos && at >= authority) {
        const std::size_t colon = out.find(':', authority);
        // The test also fails when no ":" is found (npos) and when the password is empty ("u:@h"
        // is left as it is).
        if (colon < at && colon + 1 < at) out.replace(colon + 1, at - colon - 1, kMask);
    }
    const std::size_t query = out.find('?', authority);
    if (query == std::string::npos) return out;
    std::size_t pos = query + 1;
    // The loop ends once `pos` passes the end after the last pair. Empty pairs and secret keys
    // with empty values are left unchanged.
    while (pos <= out.size()) {
        std::size_t pair_end = out.find('&', pos);
        if (pair_end == std::string::npos) pair_end = out.size();
        const std::string_view pair = std::string_view(out).substr(pos, pair_end - pos);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && eq + 1 < pair.size() && secret_key(pair.substr(0, eq))) {
            out.replace(pos + eq + 1, pair.size() - eq - 1, kMask);
            // The replacement changes the string's length, so the pair's end is recomputed from
            // the mask.
            pair_end = pos + eq + 1 + kMask.size();
        }
        pos = pair_end + 1;
    }
    return out;
}

}  // namespace

std::string mask_uri_credentials(std::string_view text) {
    std::vector<std::size_t> starts = uri_starts(text);
    // The text's start begins a URI, with a scheme or without one.
    if (starts.empty() || starts.front() != 0) starts.insert(starts.begin(), 0);
    std::string out;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        // The separator before the next URI is not part of this one.
        if (i + 1 < starts.size()) --end;
        out += mask_one_uri(text.substr(starts[i], end - starts[i]));
        if (i + 1 < starts.size()) out += text[end];
    }
    return out;
}

}  // namespace quorvex::util
