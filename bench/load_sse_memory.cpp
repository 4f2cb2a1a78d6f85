// Event streams that do not read, and what they cost the server in memory.
// The server binary of this build runs against a redis-server of its own on
// a loopback port while
//   - N clients (5,000 by default) open GET /sse-event, read the answer's
//     head and then nothing more, on sockets with a 4 KB receive buffer;
//   - more clients read their streams as fast as they can (the reading
//     streams: 1 by default, --readers N), each on a thread of its own;
//   - 200 events of 16 KB and 3 of 2 MB (the request bodies) are posted to
//     POST /send-event, the large ones first, in the middle and last, each
//     once the one before is answered, or at --rate events a second.
// Measured: the server's resident memory (VmRSS) before the streams open,
// with the streams open, and at its highest from the first post until the
// reading streams have the last event and a settling time has passed; how many
// of the stalled streams are still open then (the server's stall limit is
// 30 s, so they should all be: a stream closed early frees its memory and
// flatters the figure).
// Goal, checked at the end (exit status 1 when it fails): the streams and the
// events add less than 300 MB to the server's resident memory, every post is
// answered 204 and the last event reaches every reading stream. Posted at a
// --rate, every reading stream must also get every event: at a rate the
// server keeps up with, the stalled streams must not make a reader fall
// behind. (Posted as fast as answered, events a reader lost to a lag on a
// machine too busy to keep it up are counted but are not this driver's goal.)
// The server's warning lines are summed up at the end: a lag line says that
// some stream lost events.
//
//   load_sse_memory [--server PATH] [--streams N] [--readers N] [--rate R]
//                   [--small N] [--small-bytes B] [--large N] [--large-bytes B]
//                   [--settle S] [--goal-mb MB]
//
// The starving readers' run: --readers 10 --rate 300 --large 0

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load_support.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvex::bench::connect_loopback;
using quorvex::bench::send_all;

struct Options {
    std::string server = QUORVEX_SERVER_BINARY;
    int streams = 5000;
    int readers = 1;
    double rate = 0;  // events posted a second; 0: each once the one before is answered
    int small = 200;
    int small_bytes = 16 * 1024;
    int large = 3;
    int large_bytes = 2'000'000;  // just under the server's body limit of 2 MiB
    int settle_s = 3;
    double goal_mb = 300;
};

Options parse(int argc, char** argv) {
    Options options;
    quorvex::bench::OptionReader()
        .value("--server", options.server)
        .value("--streams", options.streams)
        .value("--readers", options.readers)
        .value("--rate", options.rate)
        .value("--small", options.small)
        .value("--small-bytes", options.small_bytes)
        .value("--large", options.large)
        .value("--large-bytes", options.large_bytes)
        .value("--settle", options.settle_s)
        .value("--goal-mb", options.goal_mb)
        .read(argc, argv);
    return options;
}

// The server's resident memory in kB, -1 once it is gone.
long rss_kb(pid_t pid) { return quorvex::bench::proc_status_field(pid, "VmRSS:"); }

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// Reads up to the end of an answer's head; what came after it stays in `rest`.
bool read_head(int fd, std::string& rest) {
    std::string got;
    char buffer[4096];
    for (;;) {
        const auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            rest = got.substr(end + 4);
            return got.starts_with("HTTP/1.1 200");
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

// A request body of about `bytes` bytes: the data values written with three digits each.
std::string event_request(std::uint64_t id, int bytes) {
    std::string body = "{\"id\":" + std::to_string(id) + ",\"data\":[";
    const std::size_t values = static_cast<std::size_t>(std::max(1, (bytes - 40) / 4));
    body.reserve(values * 4 + 48);
    for (std::size_t i = 0; i < values; ++i) {
        if (i) body += ',';
        body += std::to_string(100 + i % 156);
    }
    body += "]}";
    return "POST /send-event HTTP/1.1\r\nHost: load\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A stream that reads as fast as it can, and counts the whole events it got.
struct Reader {
    int fd = -1;
    std::string text;  // what came after the answer's head, not yet counted
    std::atomic<int> events{0};
    std::atomic<bool> got_last{false};

    void read(const std::string& last_event, const std::atomic<bool>& stop) {
        std::size_t counted_to = 0;
        std::vector<char> buffer(1 << 16);
        while (!stop.load() && !got_last.load()) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n == 0) return;
            if (n < 0) continue;  // the read time-out: look at the stop flag again
            text.append(buffer.data(), static_cast<std::size_t>(n));
            for (auto at = text.find("data: {", counted_to); at != std::string::npos;
                 at = text.find("data: {", counted_to)) {
                const auto end = text.find("\n\n", at);
                if (end == std::string::npos) break;
                ++events;
                if (text.compare(at, last_event.size(), last_event) == 0) got_last = true;
                counted_to = end + 2;
            }
            if (counted_to > (1 << 20)) {
                text.erase(0, counted_to);
                counted_to = 0;
            }
        }
    }
};

int run(const Options& options) {
    quorvex::bench::raise_descriptor_limit();
    quorvex::test::RedisServer redis;
    const std::uint16_t http_port = quorvex::test::free_loopback_port();
    const std::string work = quorvex::test::make_temp_dir("quorvex-sse-memory");
    const std::string log_path = work + "/server.log";
    quorvex::bench::ChildProcess server({
        .program = options.server,
        .environment = quorvex::bench::server_environment(http_port, redis.port(), {"SPDLOG_LEVEL=warn"}),
        .log_path = log_path,
    });
    if (!quorvex::test::wait_for_listener(http_port, 30s)) {
        std::fprintf(stderr, "the server did not listen on %u; its log: %s\n", http_port, log_path.c_str());
        return 1;
    }
    std::this_thread::sleep_for(1s);  // the start-up's own allocations settle
    const long rss_start = rss_kb(server.pid());

    // The reading streams first: they are told every event.
    const quorvex::bench::ConnectOptions waiting{.io_limit = 10s};
    const std::string stream_request = "GET /sse-event HTTP/1.1\r\nHost: load\r\n\r\n";
    std::vector<Reader> readers(static_cast<std::size_t>(std::max(1, options.readers)));
    for (auto& reader : readers) {
        reader.fd = connect_loopback(http_port, waiting);
        if (reader.fd < 0 || !send_all(reader.fd, stream_request) || !read_head(reader.fd, reader.text)) {
            std::fprintf(stderr, "a reading stream did not open\n");
            return 1;
        }
    }
    std::vector<int> stalled;
    stalled.reserve(static_cast<std::size_t>(options.streams));
    int refused = 0;
    for (int i = 0; i < options.streams; ++i) {
        const int fd = connect_loopback(http_port, {.receive_buffer = 4096, .io_limit = 10s});
        std::string rest;
        if (fd < 0 || !send_all(fd, stream_request) || !read_head(fd, rest)) {
            ++refused;
            if (fd >= 0) ::close(fd);
            continue;
        }
        stalled.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    const long rss_streams = rss_kb(server.pid());

    // Each reader counts whole events on its own thread while the posts go out.
    const int total_events = options.small + options.large;
    const std::string last_event = "data: {\"id\":" + std::to_string(total_events) + ",";
    std::atomic<bool> stop_reading{false};
    std::vector<std::thread> reading;
    for (auto& reader : readers) {
        reading.emplace_back([&reader, &last_event, &stop_reading] { reader.read(last_event, stop_reading); });
    }
    const auto every_reader_done = [&readers] {
        return std::all_of(readers.begin(), readers.end(), [](const Reader& reader) { return reader.got_last.load(); });
    };
    std::vector<int> large_at;  // which posts are the large ones
    for (int i = 0; i < options.large; ++i) {
        large_at.push_back(options.large == 1 ? 0 : i * (total_events - 1) / (options.large - 1));
    }
    long rss_peak = rss_streams;
    std::atomic<long> sampled_peak{rss_streams};
    std::atomic<bool> stop_sampling{false};
    std::thread sampler([&] {
        while (!stop_sampling.load()) {
            const long now = rss_kb(server.pid());
            long seen = sampled_peak.load();
            while (now > seen && !sampled_peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(50ms);
        }
    });

    int answered = 0;
    const auto posting = Clock::now();
    {
        const int post_fd = connect_loopback(http_port, waiting);
        for (int n = 0; n < total_events && post_fd >= 0; ++n) {
            if (options.rate > 0) {
                std::this_thread::sleep_until(posting + std::chrono::duration<double>(n / options.rate));
            }
            const bool large = std::find(large_at.begin(), large_at.end(), n) != large_at.end();
            if (!send_all(post_fd, event_request(static_cast<std::uint64_t>(n + 1),
                                                 large ? options.large_bytes : options.small_bytes))) {
                break;
            }
            std::string rest;
            std::string head;
            char buffer[512];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(post_fd, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            if (head.starts_with("HTTP/1.1 204")) ++answered;
        }
        if (post_fd >= 0) ::close(post_fd);
    }
    const double post_s = std::chrono::duration<double>(Clock::now() - posting).count();

    const auto watch_limit = Clock::now() + 20s;
    while (!every_reader_done() && Clock::now() < watch_limit) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(std::chrono::seconds(options.settle_s));
    stop_sampling = true;
    sampler.join();
    rss_peak = std::max(rss_peak, sampled_peak.load());
    const long rss_end = rss_kb(server.pid());
    const double since_post_s = std::chrono::duration<double>(Clock::now() - posting).count();
    const int open_at_end = quorvex::bench::count_open(stalled);
    stop_reading = true;
    for (auto& thread : reading) thread.join();

    const double added_mb = mb(rss_peak - rss_start);
    std::printf("event streams that do not read: %d opened (%d refused), %zu reading\n", options.streams, refused,
                readers.size());
    std::printf("events posted: %d of %d bytes and %d of %d bytes, %d answered 204, in %.2f s (%.0f a second)\n",
                options.small, options.small_bytes, options.large, options.large_bytes, answered, post_s,
                total_events / post_s);
    int readers_whole = 0;
    int fewest = total_events;
    for (const auto& reader : readers) {
        if (reader.events.load() == total_events) ++readers_whole;
        fewest = std::min(fewest, reader.events.load());
    }
    std::printf("reading streams with every event: %d of %zu (the fewest events a reader got: %d of %d)\n",
                readers_whole, readers.size(), fewest, total_events);
    std::printf("server VmRSS: at start %.1f MB, streams open %.1f MB, peak %.1f MB, at the end %.1f MB\n",
                mb(rss_start), mb(rss_streams), mb(rss_peak), mb(rss_end));
    std::printf("added by the streams and events: %.1f MB (goal < %.0f MB)\n", added_mb, options.goal_mb);
    std::printf("stalled streams still open %.1f s after the first post: %d of %zu\n", since_post_s, open_at_end,
                stalled.size());
    std::printf("server log: %s\n", log_path.c_str());
    for (const int fd : stalled) ::close(fd);
    for (const auto& reader : readers) ::close(reader.fd);
    std::printf("server warnings:\n");
    for (const auto& [text, count] : quorvex::bench::log_summary(log_path)) {
        std::printf("    %5d× %s\n", count, text.c_str());
    }

    bool met = true;
    if (added_mb >= options.goal_mb) {
        std::printf("GOAL MISSED: the server's memory grew by %.1f MB\n", added_mb);
        met = false;
    }
    if (!every_reader_done() || answered < total_events) {
        std::printf("GOAL MISSED: not every post was answered, or the last event never reached every reading stream\n");
        met = false;
    }
    if (options.rate > 0 && readers_whole < static_cast<int>(readers.size())) {
        std::printf("GOAL MISSED: at %.0f events a second, %zu reading streams lost events\n", options.rate,
                    readers.size() - static_cast<std::size_t>(readers_whole));
        met = false;
    }
    if (open_at_end < static_cast<int>(stalled.size())) {
        std::printf("note: %zu stalled streams were closed before the end; the figure may be low\n",
                    stalled.size() - static_cast<std::size_t>(open_at_end));
    }
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "load_sse_memory: %s\n", error.what());
        return 2;
    }
}
