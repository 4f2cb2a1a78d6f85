/*
 * Tests the router and the request readers through a small route table, `shapes_router`, served on
 * a real socket. The tests check status, body, the `allow` header and the cross-origin headers of
 * each answer, including rejections. The Describe specializations below teach the json layer how
 * to read the nested Site, Zone and Corner records and the WindowQuery query record. The JSON
 * rejection texts are checked twice: directly, by feeding a `json::Reader` to
 * `http::detail::json_body_rejection`, and end to end against the full table from `build_routes`.
 * Body size limits, HEAD, OPTIONS and trace logging are also covered.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/structs.hpp"
#include "http/http_support.hpp"
#include "http/readers.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "support/log_lines.hpp"
#include "support/test_thread.hpp"

namespace quorvex::test {

// Read from the query string. Absent `start` and `end` stay empty and are echoed as null; `name`
// is required, and a query without it is refused.
struct WindowQuery {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::string name;
};

// A site of zones, nested the way settings and messages nest: lists of
// records holding lists of records, a pair, and kept keys.
struct Corner {
    double latitude = 0;
    double longitude = 0;
};

// `extra` gathers members not named in the Describe fields, the kept keys. Corner has no such
// field, so unknown members there are skipped instead.
struct Zone {
    std::uint16_t id = 0;
    std::vector<Corner> corners;
    // Read from a two-element array; an object in its place is refused with "expected a tuple of
    // size 2".
    std::optional<std::pair<std::int32_t, std::int32_t>> span;
    nlohmann::json extra = nlohmann::json::object();
};

struct Site {
    std::vector<Zone> zones;
};

}  // namespace quorvex::test

// With object_or_array, a Corner may arrive either as an object or as an array read by position;
// errors in the array form are reported by index.
template <>
struct quorvex::json::Describe<quorvex::test::Corner> {
    static constexpr std::string_view name = "Corner";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{Field{"latitude", &quorvex::test::Corner::latitude},
                                              Field{"longitude", &quorvex::test::Corner::longitude}};
};

template <>
struct quorvex::json::Describe<quorvex::test::Zone> {
    static constexpr std::string_view name = "Zone";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields =
        std::tuple{Field{"id", &quorvex::test::Zone::id}, Field{"corners", &quorvex::test::Zone::corners},
                   Field{"span", &quorvex::test::Zone::span}};
    // Points the reader at the member that keeps unknown keys. Their text is still parsed, so
    // broken text inside them yields a 400 naming the path, such as `zones[0].note.ab[1]`.
    static constexpr auto extra = &quorvex::test::Zone::extra;
};

template <>
struct quorvex::json::Describe<quorvex::test::Site> {
    static constexpr std::string_view name = "Site";
    // object_only: a Site given as a string or an array is refused with "expected struct Site".
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{Field{"zones", &quorvex::test::Site::zones}};
};

// Used by `read_query` to turn query parameters into a WindowQuery. Parameters not named here,
// such as `other`, are ignored.
template <>
struct quorvex::json::Describe<quorvex::test::WindowQuery> {
    static constexpr std::string_view name = "WindowQuery";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"start", &quorvex::test::WindowQuery::start},
        Field{"end", &quorvex::test::WindowQuery::end},
        Field{"name", &quorvex::test::WindowQuery::name},
    };
};

namespace quorvex::test {
namespace {

using http::Method;
using http::Request;
using http::Response;

// Routes of every shape the API has: GET and PUT on one path, a parameter
// path beside a literal one, a JSON body, a query, a failing handler.
http::Router shapes_router() {
    http::Router router;
    router.route(Method::get, "/things",
                 [](Request&) -> http::asio::awaitable<Response> { co_return http::json_answer("[1,2]"); });
    router.route(Method::put, "/things",
                 [](Request&) -> http::asio::awaitable<Response> { co_return http::no_content(); });
    // Registered before the literal `/things/special`, yet the tests show that the literal still
    // wins for that path.
    router.route(Method::get, "/things/:mac", [](Request& request) -> http::asio::awaitable<Response> {
        auto mac = http::read_path_u64(request);
        // A failed parse hands back its ready-made 400 answer; the body begins "Invalid URL:" and
        // names the value and the target type.
        if (!mac) co_return std::move(mac).rejection();
        co_return http::json_answer(std::to_string(*mac));
    });
    router.route(Method::get, "/things/special",
                 [](Request&) -> http::asio::awaitable<Response> { co_return http::json_answer("\"special\""); });
    router.route(Method::delete_, "/rooms/:id", [](Request& request) -> http::asio::awaitable<Response> {
        auto id = http::read_path_u16(request);
        if (!id) co_return std::move(id).rejection();
        co_return http::no_content();
    });
    router.route(Method::post, "/events", [](Request& request) -> http::asio::awaitable<Response> {
        // The reader refuses a wrong content type (415), broken JSON (400) and a wrong shape
        // (422). On success the item is written back out, so the array form `[7,[1]]` returns as
        // an object.
        auto item = http::read_json_body<db::SendEventItem>(request);
        if (!item) co_return std::move(item).rejection();
        co_return http::json_answer(db::write_send_event_item(*item));
    });
    router.route(Method::get, "/window", [](Request& request) -> http::asio::awaitable<Response> {
        auto query = http::read_query<WindowQuery>(request);
        if (!query) co_return std::move(query).rejection();
        // Echoes the parsed record, so the tests can see percent-decoding, plus-decoding and null
        // for absent numbers.
        co_return http::json_answer(json::to_json(*query));
    });
    router.route(Method::get, "/broken", [](Request&) -> http::asio::awaitable<Response> {
        // Always fails. The tests expect a 500 with an empty body and a single error log line
        // carrying this message.
        co_return http::internal_error(util::Error{"the store went away"});
    });
    return router;
}

// Expected `vary` value on every answer, preflights included.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

struct RouteCase {
    Method method;
    std::string target;
    unsigned status;
    std::string body;   // expected body; "*prefix" means the body begins with prefix
    std::string allow;  // expected `allow` header, "" when it must be absent
};

TEST(HttpRouter, ConventionsOfTheRouteTable) {
    TestHttpServer server(shapes_router());
    HttpClient client(server.port());
    // A 405 lists in `allow` each method the path has, with HEAD added beside GET. For example,
    // `/things` has GET and PUT and so gives "GET,HEAD,PUT".
    const RouteCase cases[] = {
        {Method::get, "/things", 200, "[1,2]", ""},
        {Method::put, "/things", 204, "", ""},
        {Method::patch, "/things", 405, "", "GET,HEAD,PUT"},
        {Method::post, "/things/7", 405, "", "GET,HEAD"},
        {Method::get, "/things/", 404, "", ""},  // an empty last segment is no parameter
        {Method::get, "/Things", 404, "", ""},   // letter case counts
        {Method::get, "/things/7/", 404, "", ""},
        {Method::get, "/nothing", 404, "", ""},
        {Method::get, "/", 404, "", ""},
        {Method::get, "/things/18446744073709551615", 200, "18446744073709551615", ""},
        {Method::get, "/things/special", 200, "\"special\"", ""},  // a literal segment beats the parameter
        {Method::get, "/things/%31%32", 200, "12", ""},            // the parameter is percent-decoded
        {Method::get, "/things/abc", 400, "Invalid URL: Cannot parse `abc` to a `u64`", ""},
        {Method::get, "/things/18446744073709551616", 400, "*Invalid URL: ", ""},
        {Method::get, "/things/-1", 400, "*Invalid URL: ", ""},
        {Method::delete_, "/rooms/65535", 204, "", ""},
        {Method::delete_, "/rooms/65536", 400, "Invalid URL: Cannot parse `65536` to a `u16`", ""},
        {Method::get, "/things?x=1", 200, "[1,2]", ""},  // a query does not change the path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.target);
        Answer answer = client.request(c.method, c.target);
        EXPECT_EQ(answer.status, c.status);
        // A leading '*' marks an expected prefix, used where the rest of the message is not pinned
        // down.
        if (!c.body.empty() && c.body.front() == '*')
            EXPECT_TRUE(answer.body.starts_with(c.body.substr(1))) << answer.body;
        else
            EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.header(bhttp::field::allow), c.allow.empty() ? "<absent>" : c.allow);
        // Every answer passes through the cross-origin layer, rejections and router answers included.
        EXPECT_EQ(answer.header(bhttp::field::access_control_allow_origin), "*");
        EXPECT_EQ(answer.header(bhttp::field::vary), kVary);
        // Allow-methods appears only on preflight answers, never on ordinary ones.
        EXPECT_EQ(answer.header(bhttp::field::access_control_allow_methods), "<absent>");
        // Rejections with status 400 are plain text, not JSON.
        if (c.status == 400) {
            EXPECT_EQ(answer.header(bhttp::field::content_type), "text/plain; charset=utf-8");
        }
    }
}

TEST(HttpRouter, OptionsIsAnsweredByTheCrossOriginLayerOnAnyPath) {
    TestHttpServer server(shapes_router());
    HttpClient client(server.port());
    for (std::string target : {"/things", "/things/abc", "/nothing", "/events"}) {
        SCOPED_TRACE(target);
        // A preflight gets 200 with wildcard allow headers on every path, including unknown ones
        // and ones whose parameter would fail to parse, so the route table is not consulted.
        Answer answer = client.request(Method::options, target, "",
                                       {{"Origin", "http://example.test"}, {"Access-Control-Request-Method", "PUT"}});
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, "");
        EXPECT_EQ(answer.header(bhttp::field::access_control_allow_origin), "*");
        EXPECT_EQ(answer.header(bhttp::field::access_control_allow_methods), "*");
        EXPECT_EQ(answer.header(bhttp::field::access_control_allow_headers), "*");
        EXPECT_EQ(answer.header(bhttp::field::vary), kVary);
    }
}

TEST(HttpRouter, HeadOnAGetRouteHasTheGetStatusAndHeadersWithoutBody) {
    TestHttpServer server(shapes_router());
    HttpClient client(server.port());
    Answer get = client.request(Method::get, "/things/42");
    Answer head = client.request(Method::head, "/things/42");
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.body, "");
    // HEAD reports the length the GET body would have: "42" is 2 bytes.
    EXPECT_EQ(head.header(bhttp::field::content_length), "2");
    EXPECT_EQ(head.header(bhttp::field::content_type), get.header(bhttp::field::content_type));
    // The connection still carries requests after a HEAD answer.
    EXPECT_EQ(client.request(Method::head, "/things/abc").status, 400u);
    EXPECT_EQ(client.request(Method::get, "/things").body, "[1,2]");
    EXPECT_EQ(client.request(Method::head, "/rooms/1").status, 405u);
}

TEST(HttpRouter, AFailingHandlerAnswers500AfterOneErrorLine) {
    LogLines log({"quorvex::http"});
    TestHttpServer server(shapes_router());
    HttpClient client(server.port());
    Answer answer = client.request(Method::get, "/broken");
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.header(bhttp::field::access_control_allow_origin), "*");
    // Exactly one line, in the form "level logger: message".
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error quorvex::http: the store went away"});
}

// `routes()` lists registrations in the order they were made. Registering a method and path a
// second time, a path without a leading slash, or a parameter without a name each throws
// `std::logic_error`.
TEST(HttpRouter, RegistrationKeepsTheOrderAndRefusesFaults) {
    http::Router router;
    auto handler = [](Request&) -> http::asio::awaitable<Response> { co_return http::no_content(); };
    router.route(Method::get, "/a", handler);
    router.route(Method::get, "/b/:id", handler);
    router.route(Method::put, "/a", handler);
    EXPECT_EQ(router.routes(), (std::vector<std::pair<Method, std::string>>{
                                   {Method::get, "/a"}, {Method::get, "/b/:id"}, {Method::put, "/a"}}));
    EXPECT_THROW(router.route(Method::get, "/a", handler), std::logic_error);
    EXPECT_THROW(router.route(Method::get, "a", handler), std::logic_error);
    EXPECT_THROW(router.route(Method::get, "/b/:", handler), std::logic_error);
}

// Pins the whole production table in order; any route added or moved must be mirrored here.
TEST(HttpRouter, TheRoutesOfThisServerInTableOrder) {
    EXPECT_EQ(http::build_routes().routes(), (std::vector<std::pair<Method, std::string>>{
                                                 {Method::get, "/white-list"},
                                                 {Method::put, "/white-list"},
                                                 {Method::get, "/mac-tables"},
                                                 {Method::post, "/send-message"},
                                                 {Method::post, "/send-event"},
                                                 {Method::get, "/sse-event"},
                                                 {Method::get, "/positions"},
                                                 {Method::delete_, "/positions"},
                                                 {Method::get, "/histories/:mac"},
                                                 {Method::get, "/positions/:mac"},
                                                 {Method::put, "/fences"},
                                                 {Method::get, "/fences"},
                                                 {Method::put, "/areas"},
                                                 {Method::get, "/areas"},
                                                 {Method::put, "/rssi-locator-conf"},
                                                 {Method::get, "/rssi-locator-conf"},
                                                 {Method::get, "/rssi-beacons"},
                                                 {Method::put, "/boundaries"},
                                                 {Method::get, "/boundaries"},
                                                 {Method::put, "/gps-limiters"},
                                                 {Method::get, "/gps-limiters"},
                                                 {Method::put, "/smooth-boundaries"},
                                                 {Method::get, "/smooth-boundaries"},
                                                 {Method::put, "/rooms"},
                                                 {Method::get, "/rooms"},
                                                 {Method::put, "/height-datums"},
                                                 {Method::get, "/height-datums"},
                                                 {Method::get, "/height-datums-value"},
                                                 {Method::get, "/nb-gateways"},
                                                 {Method::put, "/nb-gateways"},
                                                 {Method::put, "/rssi-stairs"},
                                                 {Method::get, "/rssi-stairs"},
                                                 {Method::put, "/constraints"},
                                                 {Method::get, "/constraints"},
                                                 {Method::put, "/constraint-connectors"},
                                                 {Method::get, "/constraint-connectors"},
                                                 {Method::get, "/dfu/4g"},
                                                 {Method::get, "/data-traffic"},
                                                 {Method::post, "/sources"},
                                                 {Method::put, "/chat-rooms/:id"},
                                                 {Method::get, "/chat-rooms/:id"},
                                                 {Method::delete_, "/chat-rooms/:id"},
                                                 {Method::get, "/chat-rooms"},
                                                 {Method::put, "/fast-switches"},
                                                 {Method::get, "/fast-switches"},
                                             }));
}

// ---- readers -------------------------------------------------------------------------------

struct BodyCase {
    std::string content_type;  // "" sends none
    std::string body;
    unsigned status;
    std::string answer;  // the whole body, or "*prefix"
};

TEST(HttpReaders, JsonBodyRejections) {
    TestHttpServer server(shapes_router());
    const std::string syntax = "*Failed to parse the request body as JSON: ";
    const std::string data = "*Failed to deserialize the JSON body into the target type: ";
    // The media type is matched without regard to case, parameters such as charset are allowed,
    // and a `+json` suffix is accepted. A bare "application/+json" and "application/jsonx" are
    // refused.
    const BodyCase cases[] = {
        {"application/json", R"({"id":7,"data":[104,105]})", 200, R"({"id":7,"data":[104,105]})"},
        {"application/json; charset=utf-8", R"({"id":7,"data":[]})", 200, R"({"id":7,"data":[]})"},
        {"Application/JSON", R"({"id":7,"data":[]})", 200, R"({"id":7,"data":[]})"},
        {"application/vnd.quorvex+json", R"([7,[1]])", 200, R"({"id":7,"data":[1]})"},
        {"text/plain", R"({"id":7,"data":[104,105]})", 415, "Expected request with `Content-Type: application/json`"},
        {"", R"({"id":7,"data":[104,105]})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/jsonx", R"({"id":7,"data":[]})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/+json", R"({"id":7,"data":[]})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", R"({"id":7,"da)", 400, syntax},
        {"application/json", R"({"id":7,"data":[104,105]} x)", 400, syntax},
        {"application/json", "", 400, syntax},
        {"application/json", R"({"id":"7","data":[]})", 422, data},
        {"application/json", R"({"id":7})", 422, data + "missing field `data`"},
        {"application/json", R"({"id":7,"data":[256]})", 422, data},
        {"application/json", R"({"id":-1,"data":[]})", 422, data},
        {"application/json", R"("event")", 422, data},
        // The shape fails before the text breaks off: the shape is what is reported.
        {"application/json", R"({"id":"7","data":)", 422, data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type + " " + c.body);
        HttpClient client(server.port());
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
        Answer answer = client.request(Method::post, "/events", c.body, headers);
        EXPECT_EQ(answer.status, c.status);
        // Every case has a non-empty expected answer, so `front()` is always valid here.
        if (c.answer.front() == '*')
            EXPECT_TRUE(answer.body.starts_with(c.answer.substr(1))) << answer.body;
        else
            EXPECT_EQ(answer.body, c.answer);
        if (c.status != 200) {
            EXPECT_EQ(answer.header(bhttp::field::content_type), "text/plain; charset=utf-8");
        }
        EXPECT_EQ(answer.header(bhttp::field::access_control_allow_origin), "*");
    }
}

TEST(HttpReaders, TheJsonErrorNamesWhatFailedAndWhere) {
    TestHttpServer server(shapes_router());
    HttpClient client(server.port());
    Answer answer =
        client.request(Method::post, "/events", R"({"id":"7","data":[]})", {{"Content-Type", "application/json"}});
    // Column 9 is the closing quote of "7": counting `{"id":"7"`, that quote is the ninth
    // character.
    EXPECT_EQ(answer.body,
              "Failed to deserialize the JSON body into the target type: id: invalid type: string \"7\", expected u64 "
              "at line 1 column 9");
}

// The path of the failing value leads the reader's error: keys joined by dots,
// list places in brackets, nothing when the whole body is wrong. It holds for
// every kind of container, for kept keys and skipped values, and for text that
// breaks off as well as for a wrong shape.
TEST(HttpReaders, ARejectionNamesThePathOfTheFailingValue) {
    // The reader is driven directly here, with no server. For a syntax failure
    // `json_body_rejection` gives 400 and the parse message; for a shape failure it gives 422 and
    // the deserialize message. Both messages are prefixed by the failing path.
    const std::string syntax = "Failed to parse the request body as JSON: ";
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string text;
        unsigned status;
        std::string answer;
    };
    const Case cases[] = {
        {R"({"zones":[{"id":1,"corners":[]},{"id":2,"corners":[{"latitude":1,"longitude":"x"}]}]})", 422,
         data + R"(zones[1].corners[0].longitude: invalid type: string "x", expected f64 at line 1 column 80)"},
        // Records in their array form: places, not names.
        {R"({"zones":[[3,[[1,true]]]]})", 422,
         data + "zones[0][1][0][1]: invalid type: boolean `true`, expected f64 at line 1 column 21"},
        {R"({"zones":[{"id":1,"corners":[],"span":[1,"a"]}]})", 422,
         data + R"(zones[0].span[1]: invalid type: string "a", expected i32 at line 1 column 44)"},
        {R"({"zones":[{"id":1,"corners":[],"span":{}}]})", 422,
         data + "zones[0].span: invalid type: map, expected a tuple of size 2 at line 1 column 38"},
        {"{\"zones\": [\n  {\"id\": 70000}]}", 422,
         data + "zones[0].id: invalid value: integer `70000`, expected u16 at line 2 column 14"},
        // A missing member is its object's fault; a repeated one names itself.
        {R"({"zones":[{"id":1}]})", 422, data + "zones[0]: missing field `corners` at line 1 column 18"},
        {R"({"zones":[{"id":1,"id":2}]})", 422, data + "zones[0].id: duplicate field `id` at line 1 column 23"},
        // The shape goes wrong before the text breaks off: the shape is
        // reported, at its own path.
        {R"({"zones":[{"id":"1","corners":[],"n\u006fte":{"a\u0062":[1,}}]}]})", 422,
         data + R"(zones[0].id: invalid type: string "1", expected u16 at line 1 column 19)"},
        // Broken text inside kept and skipped values, behind escaped keys and strings.
        {R"({"zones":[{"id":1,"corners":[],"n\u006fte":{"a\u0062":[1,}}]}]})", 400,
         syntax + "zones[0].note.ab[1]: expected value at line 1 column 57"},
        {R"({"zones":[{"id":1,"corners":[{"latitude":1,"longitude":2,"x\u0079":{"q\u0072":["\u0041",tru]}}]}]})", 400,
         syntax + "zones[0].corners[0].xy.qr[1]: expected ident at line 1 column 91"},
        {R"({"zones":[]} x)", 400, syntax + "trailing characters at line 1 column 14"},
        {R"("site")", 422, data + R"(invalid type: string "site", expected struct Site at line 1 column 6)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        json::Reader reader(c.text);
        Site site;
        // Each case must fail, either while reading the value or at the end check that finds
        // trailing text.
        ASSERT_FALSE(json::read_value(reader, site) && reader.expect_end());
        const Response answer = http::detail::json_body_rejection(c.text, reader);
        EXPECT_EQ(answer.message.result_int(), c.status);
        EXPECT_EQ(answer.message.body(), c.answer);
    }
}

// Every body reader of the route table names the path of the failing value,
// the custom readers (beacons keyed by device, gateways keyed by id) included.
TEST(HttpReaders, JsonRejectionsNameThePathOfTheFailingValue) {
    // The real route table, so the custom readers of beacons and gateways are held to the same
    // path format as the generic ones.
    TestHttpServer server(http::build_routes());
    const std::string syntax = "Failed to parse the request body as JSON: ";
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        Method method;
        std::string path;
        std::string body;
        unsigned status;
        std::string answer;
    };
    // Keys from maps appear bare in the path, as in `beacons.17.height` and `G3.name`. A body that
    // is itself an array starts its path with an index, as in `[0].pd.mac`.
    const Case cases[] = {
        {Method::post, "/send-message", R"({"tcp":[{"mac":"x","data":[]}]})", 422,
         data + R"(tcp[0].mac: invalid type: string "x", expected u64 at line 1 column 18)"},
        {Method::post, "/send-message", "{\"udp\":[{\"mac\":1,\n\"data\":[1,}]}", 400,
         syntax + "udp[0].data[1]: expected value at line 2 column 10"},
        {Method::post, "/send-message", R"("x")", 422,
         data + R"(invalid type: string "x", expected struct SendMessageParams at line 1 column 3)"},
        {Method::post, "/send-event", R"({"id":7,"data":[1,256]})", 422,
         data + "data[1]: invalid value: integer `256`, expected u8 at line 1 column 21"},
        {Method::post, "/sources", R"([{"pd":{"mac":-1}}])", 422,
         data + "[0].pd.mac: invalid value: integer `-1`, expected u64 at line 1 column 16"},
        {Method::put, "/fences", R"([{"id":1,"points":[{"latitude":"n","longitude":2}],"heights":[]}])", 422,
         data + R"([0].points[0].latitude: invalid type: string "n", expected f64 at line 1 column 34)"},
        {Method::put, "/rssi-locator-conf", R"({"beacons":{"17":{"latitude":1,"longitude":2,"height":"h"}}})", 422,
         data + R"(beacons.17.height: invalid type: string "h", expected f64 at line 1 column 57)"},
        {Method::put, "/nb-gateways", R"({"G3":{"name":1}})", 422,
         data + "G3.name: invalid type: integer `1`, expected a string at line 1 column 15"},
        {Method::delete_, "/positions", "[1,-2]", 422,
         data + "[1]: invalid value: integer `-2`, expected u64 at line 1 column 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        HttpClient client(server.port());
        const Answer answer = client.request(c.method, c.path, c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
    }
}

TEST(HttpReaders, ARejectionIsLoggedAtTraceLevelOnly) {
    LogLines log({"quorvex::http"});
    // Raises the logger to trace for this test, since the rejection line is written only at trace
    // level.
    util::log::get("quorvex::http")->set_level(spdlog::level::trace);
    TestHttpServer server(shapes_router());
    HttpClient client(server.port());
    EXPECT_EQ(client.request(Method::post, "/events", "{}", {{"Content-Type", "text/plain"}}).status, 415u);
    const auto lines = log.lines();
    // Exactly one line, so a rejection is never also logged as an error.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("trace quorvex::http: rejecting request")) << lines[0];
    EXPECT_NE(lines[0].find("415"), std::string::npos);
    EXPECT_NE(lines[0].find("Expected request with `Content-Type: application/json`"), std::string::npos);
}

TEST(HttpReaders, ABodyOverTheLimitIs413AndEndsTheConnection) {
    TestHttpServer server(shapes_router());
    // The spaces alone fill the limit, so the wrapping characters push the body past it.
    const std::string big = "{\"id\":7,\"data\":[" + std::string(http::kBodyLimit, ' ') + "]}";
    {
        // Announced by Content-Length: refused before the body is read.
        HttpClient client(server.port());
        const std::string request =
            "POST /events HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(big.size()) + "\r\n\r\n" + big;
        // Written from another thread, because the server stops reading once it refuses, and a
        // blocking write on the test thread could stall. The write error is ignored for the same
        // reason.
        TestThread writer([&] {
            boost::system::error_code ec;
            boost::asio::write(client.socket(), boost::asio::buffer(request), ec);  // the server stops reading
        });
        Answer answer = client.read_answer();
        writer.join();
        EXPECT_EQ(answer.status, 413u);
        EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
        EXPECT_EQ(answer.header(bhttp::field::access_control_allow_origin), "*");
        // After a 413 the server ends the connection, so the answer is not keep-alive.
        EXPECT_FALSE(answer.keep_alive);
    }
    {
        // Chunked: cut off when the limit is passed.
        HttpClient client(server.port());
        std::string request =
            "POST /events HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Each chunk is 0x10000 = 65536 bytes. The loop adds chunks until more than `kBodyLimit`
        // bytes have been sent, so the limit is crossed partway through the stream.
        for (std::size_t sent = 0; sent <= http::kBodyLimit; sent += 65536)
            request += "10000\r\n" + std::string(65536, ' ') + "\r\n";
        request += "0\r\n\r\n";
        TestThread writer([&] {
            boost::system::error_code ec;
            boost::asio::write(client.socket(), boost::asio::buffer(request), ec);  // may be cut by the close
        });
        Answer answer = client.read_answer();
        writer.join();
        EXPECT_EQ(answer.status, 413u);
        EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
    }
    {
        // Exactly at the limit is taken (and then fails as JSON, not as size).
        HttpClient client(server.port());
        std::string at_limit = R"({"id":7,"data":[]})";
        // Pads with trailing spaces to exactly `kBodyLimit` bytes. Trailing white space is still
        // valid JSON, so the body is read and answered with 200.
        at_limit += std::string(http::kBodyLimit - at_limit.size(), ' ');
        Answer answer = client.request(Method::post, "/events", at_limit, {{"Content-Type", "application/json"}});
        EXPECT_EQ(answer.status, 200u);
    }
}

TEST(HttpReaders, QueryIntoARecord) {
    TestHttpServer server(shapes_router());
    HttpClient client(server.port());
    const std::string prefix = "Failed to deserialize query string: ";
    // "a+b" and "a%20b" both decode to a space. An empty `end=` fails as an integer and names its
    // field, and a repeated `name` is refused as a duplicate.
    const std::tuple<std::string, unsigned, std::string> cases[] = {
        {"/window?name=a", 200, R"({"start":null,"end":null,"name":"a"})"},
        {"/window?start=-5&end=10&name=a%20b&other=x", 200, R"({"start":-5,"end":10,"name":"a b"})"},
        {"/window?name=a+b&end=", 400, prefix + "cannot parse integer from empty string (field `end`)"},
        {"/window?start=1", 400, prefix + "missing field `name`"},
        {"/window", 400, prefix + "missing field `name`"},
        {"/window?name=a&start=abc", 400, prefix + "invalid digit found in string (field `start`)"},
        {"/window?name=a&start=99999999999999999999", 400,
         prefix + "number too large or too small to fit in target type (field `start`)"},
        {"/window?name=a&name=b", 400, prefix + "duplicate field `name`"},
    };
    for (const auto& [target, status, body] : cases) {
        SCOPED_TRACE(target);
        Answer answer = client.request(Method::get, target);
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(answer.body, body);
    }
}

}  // namespace
}  // namespace quorvex::test
