#include "http/readers.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "redis/client/timeouts.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quorvex::http {

namespace {

constexpr auto& logger = util::log::logger<"quorvex::http">;

Response with_body(bhttp::status status, std::string body, std::string_view content_type) {
    Response response = empty_answer(status);
    response.message.set(bhttp::field::content_type, content_type);
    response.message.body() = std::move(body);
    return response;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text) { return util::trim(text, " \t"); }

// A path parameter percent-decoded; nothing when its escapes do not read.
std::optional<std::string> decode_segment(std::string_view encoded) {
    auto checked = boost::urls::make_pct_string_view(encoded);
    if (!checked) return std::nullopt;
    return checked->decode();
}

template <class T>
Extracted<T> read_path_number(const Request& request, std::size_t index, std::string_view type_name) {
    if (index >= request.params.size()) {
        // A handler asking for a parameter its route does not have is a fault of the route table.
        return reject(bhttp::status::internal_server_error, "No paths parameters found for matched route",
                      "missing path params");
    }
    const auto decoded = decode_segment(request.params[index]);
    if (!decoded) {
        return reject(bhttp::status::bad_request,
                      fmt::format("{}Cannot decode `{}` as a path segment", kPathPrefix, request.params[index]),
                      "failed to deserialize path params");
    }
    T value{};
    const auto [end, ec] = std::from_chars(decoded->data(), decoded->data() + decoded->size(), value);
    if (ec != std::errc() || end != decoded->data() + decoded->size() || decoded->empty()) {
        return reject(
            bhttp::status::bad_request,
            fmt::format("{}Cannot parse `{}` to a `{}`", kPathPrefix, *decoded, type_name),
            "failed to deserialize path params");
    }
    return value;
}

// Paths below one value of a document, each a run of segments ".key" and
// "[index]".
struct FoundPaths {
    std::string holding;  // to the innermost value whose text holds the target place
    std::string broken;   // to the innermost value in which the text broke off
};

// Reads one value of the document and finds, below it, the values that hold
// the place `target` (where the record reader stopped) and the place where the
// text broke, if it did. A member's span runs from just after its key's colon,
// or from the element's first character, to its last character; spans of
// siblings never meet, so at most one member holds the target. False when the
// text broke within the value.
bool walk_value(json::Reader& reader, std::size_t target, FoundPaths& found) {
    auto member = [&](const std::string& segment) {
        const std::size_t start = reader.position();
        FoundPaths below;
        const bool ok = walk_value(reader, target, below);
        if (start <= target && (!ok || target <= reader.position())) found.holding = segment + below.holding;
        if (!ok) found.broken = segment + below.broken;
        return ok;
    };
    // Segments are appended rather than joined with operator+, which GCC 12
    // takes for a copy of unbounded size once inlined here.
    json::Cursor cursor;
    int state = 0;
    switch (reader.peek()) {
    case json::Kind::object: {
        if (!reader.begin_object(cursor)) return false;
        std::string_view key;
        while ((state = reader.next_key(cursor, key)) == 1) {
            // Copied before the member is read, which reuses the key's storage.
            std::string segment = ".";
            segment += key;
            if (!member(segment)) return false;
        }
        return state == 0;
    }
    case json::Kind::array: {
        if (!reader.begin_array(cursor)) return false;
        std::size_t index = 0;
        while ((state = reader.next_element(cursor)) == 1) {
            std::string segment = "[";
            segment += std::to_string(index++);
            segment += ']';
            if (!member(segment)) return false;
        }
        return state == 0;
    }
    default: return reader.skip_value();
    }
}

// "tcp[0].mac: " before the reader's error; the error alone when the path is
// the whole document's.
std::string with_path(std::string_view path, const json::Reader& reader) {
    if (path.empty()) return reader.error();
    if (path.front() == '.') path.remove_prefix(1);
    return std::string(path) + ": " + reader.error();
}

}  // namespace

Response no_content() { return empty_answer(bhttp::status::no_content); }

Response json_answer(std::string body) { return with_body(bhttp::status::ok, std::move(body), "application/json"); }

Response octet_answer(std::string body) {
    return with_body(bhttp::status::ok, std::move(body), "application/octet-stream");
}

Response text_answer(bhttp::status status, std::string text) {
    return with_body(status, std::move(text), "text/plain; charset=utf-8");
}

Response internal_error(const util::Error& error) {
    if (!redis::is_command_timeout(error)) logger().error("{}", error.message);
    return empty_answer(bhttp::status::internal_server_error);
}

Response reject(bhttp::status status, std::string text, std::string_view kind) {
    logger().trace("rejecting request: status={} body_text={:?} rejection_type={}", static_cast<unsigned>(status),
                    text, kind);
    return text_answer(status, std::move(text));
}

Extracted<std::uint64_t> read_path_u64(const Request& request, std::size_t index) {
    return read_path_number<std::uint64_t>(request, index, "u64");
}

Extracted<std::uint16_t> read_path_u16(const Request& request, std::size_t index) {
    return read_path_number<std::uint16_t>(request, index, "u16");
}

bool is_json_content_type(std::string_view content_type) {
    const std::string mime = lower(trim(content_type.substr(0, content_type.find(';'))));
    const auto slash = mime.find('/');
    if (slash == std::string::npos) return false;
    const std::string_view type = std::string_view(mime).substr(0, slash);
    const std::string_view subtype = std::string_view(mime).substr(slash + 1);
    if (type != "application") return false;
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

namespace detail {

std::optional<Response> check_json_request(const Request& request) {
    const auto content_type = request.message.find(bhttp::field::content_type);
    if (content_type == request.message.end() || !is_json_content_type(content_type->value())) {
        return reject(bhttp::status::unsupported_media_type, std::string(kJsonContentTypeText),
                      "missing JSON content type");
    }
    if (request.body_too_large) {
        return reject(bhttp::status::payload_too_large, std::string(kBodyTooLargeText), "length limit exceeded");
    }
    if (!request.body_unreadable.empty()) {
        return reject(bhttp::status::bad_request, std::string(kBodyBufferPrefix) + request.body_unreadable,
                      "failed to buffer body");
    }
    return std::nullopt;
}

Response json_body_rejection(std::string_view body, const json::Reader& failed) {
    // The record reader stops at the first problem, of syntax or of shape. A
    // syntax scan of the same text tells them apart: a syntax error at or
    // before the place where the record reader stopped is what stopped it.
    // The same scan finds the path of the value that failed, so that reading
    // a good body does no path work at all.
    json::Reader syntax(body);
    FoundPaths found;
    const bool well_formed = walk_value(syntax, failed.position(), found) && syntax.expect_end();
    if (!well_formed && syntax.position() <= failed.position()) {
        return reject(bhttp::status::bad_request, std::string(kJsonSyntaxPrefix) + with_path(found.broken, syntax),
                      "json syntax error");
    }
    return reject(bhttp::status::unprocessable_entity, std::string(kJsonDataPrefix) + with_path(found.holding, failed),
                  "json data error");
}

}  // namespace detail

bool read_mac_list(std::string_view text, MacList& out, std::string& error) {
    if (text.empty()) {
        error = "cannot parse a device list from an empty string";
        return false;
    }
    std::vector<std::uint64_t> macs;
    std::size_t item = 0;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view digits = text.substr(0, comma);
        ++item;
        const bool only_digits =
            !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        std::uint64_t mac = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mac);
        if (!only_digits || ec != std::errc() || end != digits.data() + digits.size()) {
            error = "device " + std::to_string(item) + " of the list is not an unsigned 64-bit decimal number";
            return false;
        }
        macs.push_back(mac);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    out.macs = std::move(macs);
    return true;
}

util::Result<std::vector<std::pair<std::string, std::string>>> query_pairs(const Request& request) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!request.has_query || request.query.empty()) return pairs;
    auto parsed = boost::urls::parse_query(request.query);
    if (!parsed) return util::make_error(parsed.error().message());
    const boost::urls::encoding_opts plus_is_space(true);
    for (const auto& param : *parsed) {
        // "a&&b" holds empty pieces between the separators; they name nothing.
        if (param.key.empty() && !param.has_value) continue;
        pairs.emplace_back(param.key.decode(plus_is_space),
                           param.has_value ? param.value.decode(plus_is_space) : std::string());
    }
    return pairs;
}

}  // namespace quorvex::http
