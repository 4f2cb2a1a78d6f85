#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "http/router.hpp"
#include "json/codec.hpp"
#include "util/result.hpp"

// The readers that take a route's input from the request (path parameter,
// query, JSON body) and the shared answers of every handler. A reader that
// cannot read its input gives the rejection answer instead; the handler
// returns it unchanged and does not run further.
namespace quorvex::http {

// The largest request body taken, in bytes: settings lists and position source
// batches stay far below it, and a bigger body is refused before it is buffered.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

inline constexpr std::string_view kJsonContentTypeText = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyBufferPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kBodyTooLargeText = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataPrefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";
inline constexpr std::string_view kPathPrefix = "Invalid URL: ";

// What a reader took from the request, or the answer that rejects it.
template <class T>
class Extracted {
public:
    Extracted(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Extracted(Response rejection) : v_(std::in_place_index<1>, std::move(rejection)) {}

    explicit operator bool() const noexcept { return v_.index() == 0; }
    T& operator*() { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    Response rejection() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Response> v_;
};

// ---- shared answers ------------------------------------------------------------------

// 204 with an empty body: a write that succeeded.
Response no_content();
// 200 with a JSON text as it is, content type "application/json".
Response json_answer(std::string body);
// 200 with bytes, content type "application/octet-stream".
Response octet_answer(std::string body);
// A plain-text answer, content type "text/plain; charset=utf-8".
Response text_answer(bhttp::status status, std::string text);
// 500 with an empty body, after one error line (target quorvex::http) whose message is the error's text alone;
// a Redis command's time-out is left to the client, which tells it once per stall.
Response internal_error(const util::Error& error);

// A reader's rejection: the plain-text answer, logged at trace level only.
Response reject(bhttp::status status, std::string text, std::string_view kind);

// ---- path ------------------------------------------------------------------------------

// The route's parameter `index` as a decimal number of the type's range.
Extracted<std::uint64_t> read_path_u64(const Request& request, std::size_t index = 0);
Extracted<std::uint16_t> read_path_u16(const Request& request, std::size_t index = 0);

// ---- JSON body ---------------------------------------------------------------------------

// application/json, or another application/…+json type; parameters such as charset are ignored.
bool is_json_content_type(std::string_view content_type);

namespace detail {
// The content type and body size checks that come before the body is parsed.
std::optional<Response> check_json_request(const Request& request);
// The rejection of a body that did not read: syntax (400) or shape (422).
Response json_body_rejection(std::string_view body, const json::Reader& failed);
}  // namespace detail

// The request body read as a T with the JSON reader's record rules.
template <class T>
Extracted<T> read_json_body(const Request& request) {
    if (auto rejected = detail::check_json_request(request)) return std::move(*rejected);
    const std::string& body = request.message.body();
    json::Reader reader(body);
    T value{};
    if (!json::read_value(reader, value) || !reader.expect_end()) return detail::json_body_rejection(body, reader);
    return value;
}

// ---- query ----------------------------------------------------------------------------

// The query's key and value pairs, percent-decoded ('+' read as a space), in
// order. Empty when the request has no query; nothing when it does not read.
util::Result<std::vector<std::pair<std::string, std::string>>> query_pairs(const Request& request);

// A query value naming devices: unsigned 64-bit decimal numbers joined by
// single commas, at least one. Digits only: no blank, no sign, no empty item,
// so that nothing but numbers can come from the text.
struct MacList {
    std::vector<std::uint64_t> macs;
};
bool read_mac_list(std::string_view text, MacList& out, std::string& error);

namespace detail {

template <class T>
struct query_optional : std::false_type {};
template <class T>
struct query_optional<std::optional<T>> : std::true_type {};

// One query value into one member: integers in decimal, texts as they are,
// booleans as "true" or "false", device lists as MacList says.
template <class T>
bool read_query_value(std::string_view text, T& out, std::string& error) {
    if constexpr (std::same_as<T, std::string>) {
        out = std::string(text);
        return true;
    } else if constexpr (std::same_as<T, bool>) {
        if (text == "true" || text == "false") {
            out = text == "true";
            return true;
        }
        error = "provided string was not `true` or `false`";
        return false;
    } else if constexpr (std::integral<T>) {
        T value{};
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty())
            error = "cannot parse integer from empty string";
        else if (ec == std::errc::result_out_of_range)
            error = "number too large or too small to fit in target type";
        else if (ec != std::errc() || end != text.data() + text.size())
            error = "invalid digit found in string";
        else {
            out = value;
            return true;
        }
        return false;
    } else if constexpr (std::same_as<T, MacList>) {
        return read_mac_list(text, out, error);
    } else if constexpr (query_optional<T>::value) {
        typename T::value_type value{};
        if (!read_query_value(text, value, error)) return false;
        out = std::move(value);
        return true;
    } else {
        static_assert(sizeof(T) == 0, "no query form for this member type");
    }
}

}  // namespace detail

// The query read into a described record: a key the record does not name is
// ignored, an absent optional member stays empty, a required member that is
// absent, a key given twice or a value that does not read rejects the request.
template <json::Described T>
Extracted<T> read_query(const Request& request) {
    auto pairs = query_pairs(request);
    if (!pairs) {
        return reject(bhttp::status::bad_request, std::string(kQueryPrefix) + pairs.error().message,
                      "failed to deserialize query string");
    }
    T value{};
    std::string error;
    json::detail::any_field<T>([&](auto, const auto& field) {
        using Member = std::remove_cvref_t<decltype(value.*(field.member))>;
        const std::pair<std::string, std::string>* found = nullptr;
        for (const auto& pair : *pairs) {
            if (pair.first != field.name) continue;
            if (found) {
                error = "duplicate field `" + std::string(field.name) + "`";
                return true;
            }
            found = &pair;
        }
        if (!found) {
            if constexpr (detail::query_optional<Member>::value) return false;
            error = "missing field `" + std::string(field.name) + "`";
            return true;
        }
        std::string reason;
        if (!detail::read_query_value(found->second, value.*(field.member), reason)) {
            error = reason + " (field `" + std::string(field.name) + "`)";
            return true;
        }
        return false;
    });
    if (!error.empty()) {
        return reject(bhttp::status::bad_request, std::string(kQueryPrefix) + error,
                      "failed to deserialize query string");
    }
    return value;
}

}  // namespace quorvex::http
