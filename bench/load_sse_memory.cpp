// Event streams that do not read, and what they cost the server in memory.
// The server binary of this build runs against a redis-server of its own on
// a loopback port while
//   - N clients (5,000 by default) open GET /sse-event, read the answer's
//     head and then nothing more, on sockets with a 4 KB receive buffer;
//   - one more client reads its stream to the end (the watching stream);
//   - 200 events of 16 KB and 3 of 2 MB (the request bodies) are posted to
//     POST /send-event, the large ones first, in the middle and last.
// Measured: the server's resident memory (VmRSS) before the streams open,
// with the streams open, and at its highest from the first post until the
// watching stream has every event and a settling time has passed; how many
// of the stalled streams are still open then (the server's stall limit is
// 30 s, so they should all be: a stream closed early frees its memory and
// flatters the figure).
// Goal, checked at the end (exit status 1 when it fails): the streams and the
// events add less than 300 MB to the server's resident memory, every post is
// answered 204 and the last event reaches the watching stream. (Events the
// watching stream lost to a lag, on a machine too busy to keep it up with the
// posts, are counted but are not this driver's goal.)
//
//   load_sse_memory [--server PATH] [--streams N] [--small N] [--small-bytes B]
//                   [--large N] [--large-bytes B] [--settle S] [--goal-mb MB]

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

    // The watching stream first: it is told every event.
    const quorvex::bench::ConnectOptions waiting{.io_limit = 10s};
    const int watch_fd = connect_loopback(http_port, waiting);
    const std::string stream_request = "GET /sse-event HTTP/1.1\r\nHost: load\r\n\r\n";
    std::string watched;
    if (watch_fd < 0 || !send_all(watch_fd, stream_request) || !read_head(watch_fd, watched)) {
        std::fprintf(stderr, "the watching stream did not open\n");
        return 1;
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

    // The watcher counts whole events on its own thread while the posts go out.
    const int total_events = options.small + options.large;
    std::atomic<int> watched_events{0};
    std::atomic<bool> last_watched{false};
    const std::string last_event = "data: {\"id\":" + std::to_string(total_events) + ",";
    std::atomic<bool> stop_watching{false};
    std::thread watcher([&] {
        std::size_t counted_to = 0;
        std::vector<char> buffer(1 << 16);
        while (!stop_watching.load() && !last_watched.load()) {
            const ssize_t n = ::recv(watch_fd, buffer.data(), buffer.size(), 0);
            if (n == 0) return;
            if (n < 0) continue;  // the read time-out: look at the stop flag again
            watched.append(buffer.data(), static_cast<std::size_t>(n));
            for (auto at = watched.find("data: {", counted_to); at != std::string::npos;
                 at = watched.find("data: {", counted_to)) {
                const auto end = watched.find("\n\n", at);
                if (end == std::string::npos) break;
                ++watched_events;
                if (watched.compare(at, last_event.size(), last_event) == 0) last_watched = true;
                counted_to = end + 2;
            }
            if (counted_to > (1 << 20)) {
                watched.erase(0, counted_to);
                counted_to = 0;
            }
        }
    });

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
    while (!last_watched.load() && Clock::now() < watch_limit) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(std::chrono::seconds(options.settle_s));
    stop_sampling = true;
    sampler.join();
    rss_peak = std::max(rss_peak, sampled_peak.load());
    const long rss_end = rss_kb(server.pid());
    const double since_post_s = std::chrono::duration<double>(Clock::now() - posting).count();
    const int open_at_end = quorvex::bench::count_open(stalled);
    stop_watching = true;
    watcher.join();

    const double added_mb = mb(rss_peak - rss_start);
    std::printf("event streams that do not read: %d opened (%d refused), 1 watching\n", options.streams, refused);
    std::printf("events posted: %d of %d bytes and %d of %d bytes, %d answered 204, in %.2f s\n", options.small,
                options.small_bytes, options.large, options.large_bytes, answered, post_s);
    std::printf("watching stream received %d of %d events, the last %s\n", watched_events.load(), total_events,
                last_watched.load() ? "included" : "missing");
    std::printf("server VmRSS: at start %.1f MB, streams open %.1f MB, peak %.1f MB, at the end %.1f MB\n",
                mb(rss_start), mb(rss_streams), mb(rss_peak), mb(rss_end));
    std::printf("added by the streams and events: %.1f MB (goal < %.0f MB)\n", added_mb, options.goal_mb);
    std::printf("stalled streams still open %.1f s after the first post: %d of %zu\n", since_post_s, open_at_end,
                stalled.size());
    std::printf("server log: %s\n", log_path.c_str());
    for (const int fd : stalled) ::close(fd);
    ::close(watch_fd);

    bool met = true;
    if (added_mb >= options.goal_mb) {
        std::printf("GOAL MISSED: the server's memory grew by %.1f MB\n", added_mb);
        met = false;
    }
    if (!last_watched.load() || answered < total_events) {
        std::printf("GOAL MISSED: not every post was answered, or the last event never reached the watching stream\n");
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
