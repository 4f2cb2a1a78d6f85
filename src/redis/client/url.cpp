/*
 * Parses the configured Redis URLs and cluster node names into endpoints. parse_redis_url trims
 * control bytes and spaces, checks and lower-cases the scheme, drops the fragment and reads the
 * query. It then takes one of two routes: a local socket path, with database and credentials taken
 * from the query, or user info, host and port, with the database taken from the path. The protocol
 * is read last, for both routes. Any malformed piece gives kUrlDidNotParse; a bad database or
 * protocol value and the TLS scheme give their own errors.
 */
#include "redis/client/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "util/text.hpp"

namespace quorvex::redis {

namespace {

util::Error did_not_parse() { return util::Error{std::string(kUrlDidNotParse)}; }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Bytes allowed in an unbracketed host. '%' is kept as written and not decoded, and every byte
// from 0x80 up passes.
bool host_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || byte >= 0x80;
}

// At most five digits and no sign: "65536" and "-1" are refused, "00080" gives 80, and "0" is
// accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

struct QueryValues {
    std::optional<std::string> protocol;
    std::optional<std::string> db;
    std::optional<std::string> user;
    std::optional<std::string> pass;
};

// The first value of each key counts, as a caller looking the key up would find it.
std::optional<QueryValues> read_query(std::string_view query) {
    QueryValues values;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs, as in "a&&b" or after a trailing '&', are skipped; a key without '=' gets
        // an empty value.
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto key = util::percent_decode(pair.substr(0, eq));
        auto value = util::percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        // A badly percent-encoded key or value fails the whole URL, even when the key is one that
        // is not used.
        if (!key || !value) return std::nullopt;
        auto* slot = *key == "protocol" ? &values.protocol
                     : *key == "db"     ? &values.db
                     : *key == "user"   ? &values.user
                     : *key == "pass"   ? &values.pass
                                        : nullptr;
        // Unknown keys are ignored; with "db=1&db=2" the value 1 is kept.
        if (slot && !*slot) *slot = std::move(*value);
    }
    return values;
}

util::Result<Protocol> read_protocol(const std::optional<std::string>& value) {
    // Without protocol= the result is RESP2. An empty value matches neither spelling and is
    // refused.
    if (!value) return Protocol::resp2;
    if (*value == "resp3" || *value == "3") return Protocol::resp3;
    if (*value == "resp2" || *value == "2") return Protocol::resp2;
    return util::Error{std::string(kInvalidProtocol)};
}

util::Result<std::int64_t> read_db(std::string_view text) {
    // An empty text means database 0. A leading '+', trailing text such as "1x" or a negative
    // number is refused.
    if (text.empty()) return std::int64_t{0};
    std::int64_t db = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
    if (ec != std::errc() || ptr != text.data() + text.size() || db < 0)
        return util::Error{std::string(kInvalidDatabase)};
    return db;
}

// What a browser-style URL reader strips before it looks at the text.
std::string_view trim_controls(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    return text;
}

}  // namespace

// An IPv6 host comes out without brackets, in the form that parse_node_name reads.
std::string Endpoint::name() const {
    if (is_unix()) return socket_path;
    return host + ":" + std::to_string(port);
}

std::optional<Endpoint> parse_node_name(std::string_view name) {
    // The last ':' splits host from port, so "::1:7000" gives host "::1". ":7000" has no host and
    // is refused. Brackets around the host are removed when present.
    const auto colon = name.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto port = parse_port(name.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = name.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return Endpoint{std::string(host), *port, {}};
}

util::Result<RedisUrl> parse_redis_url(std::string_view text) {
    text = trim_controls(text);
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return did_not_parse();
    const std::string scheme = lower(text.substr(0, scheme_end));
    if (!std::all_of(scheme.begin(), scheme.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }) ||
        !std::isalpha(static_cast<unsigned char>(scheme.front()))) {
        return did_not_parse();
    }
    std::string_view rest = text.substr(scheme_end + 3);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    // The query is read for both routes, but the TCP route takes only protocol from it; db, user
    // and pass in its query are ignored.
    const auto values = read_query(query);
    if (!values) return did_not_parse();

    RedisUrl url;
    if (scheme == "redis+unix" || scheme == "unix") {
        // Nothing but an empty authority before the path.
        if (rest.empty() || rest.front() != '/') return did_not_parse();
        auto path = util::percent_decode(rest);
        if (!path || *path == "/") return did_not_parse();
        url.endpoint.socket_path = std::move(*path);
        url.endpoint.host.clear();
        url.username = values->user;
        url.password = values->pass;
        auto db = read_db(values->db.value_or(""));
        if (!db) return std::move(db).error();
        url.db = *db;
    } else if (scheme == "redis" || scheme == "rediss") {
        const auto path_start = rest.find('/');
        const std::string_view authority = rest.substr(0, path_start);
        const std::string_view path =
            path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);

        std::string_view host_port = authority;
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            host_port = authority.substr(at + 1);
            const auto colon = userinfo.find(':');
            auto user = util::percent_decode(userinfo.substr(0, colon));
            if (!user) return did_not_parse();
            if (!user->empty()) url.username = std::move(*user);
            if (colon != std::string_view::npos) {
                auto password = util::percent_decode(userinfo.substr(colon + 1));
                if (!password) return did_not_parse();
                url.password = std::move(*password);
            }
        }

        std::string_view host;
        std::string_view port_text;
        if (!host_port.empty() && host_port.front() == '[') {
            const auto close = host_port.find(']');
            // "[]" and a missing ']' are refused. Only hex digits, ':' and '.' may appear inside
            // the brackets, and nothing but ":port" may follow them.
            if (close == std::string_view::npos || close == 1) return did_not_parse();
            host = host_port.substr(1, close - 1);
            if (!std::all_of(host.begin(), host.end(),
                             [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; })) {
                return did_not_parse();
            }
            const std::string_view after = host_port.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return did_not_parse();
                port_text = after.substr(1);
            }
        } else {
            // The first ':' ends an unbracketed host, so a bare IPv6 address such as "::1" leaves
            // an empty host and is refused.
            const auto colon = host_port.find(':');
            host = host_port.substr(0, colon);
            if (colon != std::string_view::npos) port_text = host_port.substr(colon + 1);
            if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return did_not_parse();
        }
        // "h" and "h:" both keep Endpoint's default port 6379.
        if (!port_text.empty()) {
            auto port = parse_port(port_text);
            if (!port) return did_not_parse();
            url.endpoint.port = *port;
        }
        url.endpoint.host = lower(host);

        // The TLS scheme reads like the plain one; it is refused once it is known to be a URL.
        if (scheme == "rediss") return util::Error{std::string(kNoTls)};

        // Slashes are trimmed at both ends. "/3/" and "//3" give 3, an empty path or "/" gives 0,
        // and "/0/1" fails as "0/1".
        std::string_view db_text = path;
        while (!db_text.empty() && db_text.front() == '/') db_text.remove_prefix(1);
        while (!db_text.empty() && db_text.back() == '/') db_text.remove_suffix(1);
        auto db = read_db(db_text);
        if (!db) return std::move(db).error();
        url.db = *db;
    } else {
        return did_not_parse();
    }

    // This is read only after a route has succeeded, so a rediss URL with a bad protocol still
    // reports kNoTls.
    auto protocol = read_protocol(values->protocol);
    if (!protocol) return std::move(protocol).error();
    url.protocol = *protocol;
    return url;
}

// "a,,b" gives three pieces, the middle one empty, and "" gives one empty piece.
std::vector<std::string_view> split_redis_uri(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto comma = text.find(',');
        pieces.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text = text.substr(comma + 1);
    }
    return pieces;
}

}  // namespace quorvex::redis
