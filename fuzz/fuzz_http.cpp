// HTTP requests as a client sends them: the bytes through the server's
// request reader, cut where the input says (as socket reads cut them), then
// each complete request's target through the route matcher over the API's
// paths. Nothing may throw, and the reader's accounting must hold.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http/request_reader.hpp"
#include "http/route_path.hpp"

namespace {

using quorvex::fuzz::check;
using quorvex::http::PathPattern;
using quorvex::http::RequestReader;

const std::vector<PathPattern>& api_paths() {
    static const std::vector<PathPattern> paths = [] {
        const char* texts[] = {
            "/white-list",       "/mac-tables",        "/send-message",      "/send-event",
            "/sse-event",        "/positions",         "/histories/:mac",    "/positions/:mac",
            "/fences",           "/areas",             "/rssi-locator-conf", "/rssi-beacons",
            "/boundaries",       "/gps-limiters",      "/smooth-boundaries", "/rooms",
            "/height-datums",    "/height-datums-value", "/nb-gateways",     "/rssi-stairs",
            "/constraints",      "/constraint-connectors", "/dfu/4g",        "/data-traffic",
            "/sources",          "/chat-rooms/:id",    "/chat-rooms",        "/fast-switches",
        };
        std::vector<PathPattern> parsed;
        for (const char* text : texts) parsed.push_back(quorvex::http::parse_path_pattern(text));
        return parsed;
    }();
    return paths;
}

void route(std::string_view target) {
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    std::vector<std::string> params;
    const std::size_t found = quorvex::http::match_path(api_paths(), path, params);
    check(found <= api_paths().size(), "match index in range");
    if (found == api_paths().size()) return;
    std::size_t parameters = 0;
    for (const auto& segment : api_paths()[found].segments) parameters += segment.parameter;
    check(params.size() == parameters, "one text per parameter segment");
    for (const auto& param : params) check(!param.empty(), "a parameter matches a non-empty segment");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes: the size of each read, so that every cut of the
    // stream, in a head, a chunk size or a trailer, gets tried.
    const std::size_t read_size = 1 + (static_cast<std::size_t>(data[0]) << 8 | data[1]);
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    // A small body limit so that refusals of large bodies are reached too.
    constexpr std::size_t kBodyLimit = 4096;

    std::string buffered;  // what the server holds: read, not yet taken
    std::size_t read_at = 0;
    for (int requests = 0; requests < 64; ++requests) {
        RequestReader reader(kBodyLimit);
        bool whole = false;
        for (;;) {
            const auto step = reader.feed(buffered);
            check(step.used <= buffered.size(), "never takes more than given");
            buffered.erase(0, step.used);
            if (step.status == RequestReader::Status::complete) {
                whole = true;
                break;
            }
            if (step.status == RequestReader::Status::too_large || step.status == RequestReader::Status::bad_request ||
                step.status == RequestReader::Status::body_unreadable) {
                if (step.status != RequestReader::Status::bad_request)
                    check(reader.head_done(), "a body fault after the head");
                return 0;  // the connection ends here
            }
            if (step.status == RequestReader::Status::head_done) continue;
            check(buffered.size() <= RequestReader::kLineLimit, "an incomplete line stays bounded");
            if (read_at >= input.size()) {
                // The client sent no more: only a whole head leaves a body to refuse.
                check(reader.end_of_input() == reader.head_done(), "an early end refuses the body of a whole head");
                return 0;
            }
            const std::size_t n = std::min(read_size, input.size() - read_at);
            buffered.append(input.substr(read_at, n));
            read_at += n;
        }
        check(whole && reader.head_done(), "a complete request has its head");
        auto request = reader.release();
        check(request.body().size() <= kBodyLimit, "the body is within the limit");
        route(request.target());
        if (!request.keep_alive()) return 0;
    }
    return 0;
}
