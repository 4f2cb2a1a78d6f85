// A talk to a full room. The server binary of this build runs with a
// redis-server of its own on loopback ports; a chat room of 101 trackers is
// made through the HTTP API, each tracker connects to the device port and has
// its connection record; then
//   - one speaker asks for the floor and sends audio frames (32-byte payloads)
//     at 50 frames per second,
//   - 100 listeners answer every relay frame at once with status 1.
// Measured: relayed frames per second over the talk, the latency from the
// speaker's write to each listener's read of the frame (p50, p99, max), and
// frames lost (sent by the speaker but never relayed to some listener).
// Reference, in the same run: the same frames written by this driver straight
// to 100 connected sockets, with the same listeners reading them: the cost of
// the loopback network and of the driver itself.
//
//   load_chat [--server PATH] [--seconds S] [--listeners N] [--rate FPS]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "load_support.hpp"
#include "parsers/tm7e.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using quorvex::parsers::tm7e::generate_tm7e;

constexpr std::uint8_t kKind = 2;
constexpr std::size_t kAudioBytes = 32;  // the speaker's payload: 0x0A and 31 bytes
constexpr std::uint32_t kSpeaker = 1;

struct Options {
    std::string server = QUORVEX_SERVER_BINARY;
    int seconds = 10;
    int listeners = 100;
    int rate = 50;
};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int connect_to(std::uint16_t port) {
    const int fd = quorvex::bench::connect_loopback(port, {.no_delay = true});
    if (fd < 0) throw std::runtime_error("cannot connect to " + std::to_string(port));
    return fd;
}

std::string local_text(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

void write_all(int fd, const Bytes& bytes) {
    if (!quorvex::bench::send_all(fd, bytes.data(), bytes.size())) throw std::runtime_error("write failed");
}

// Reads exactly `count` bytes within `limit`; fewer on a time-out.
Bytes read_exactly(int fd, std::size_t count, std::chrono::milliseconds limit) {
    // The time left is recomputed each round, so several short reads share the one limit. Each
    // recv is capped at the bytes still wanted, so nothing past `count` is taken from the socket.
    Bytes out;
    const auto deadline = Clock::now() + limit;
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd descriptor{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&descriptor, 1, static_cast<int>(left)) <= 0) break;
        std::uint8_t buffer[4096];
        const auto got = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
        // A closed peer (0) or an error ends the read early, just as a time-out does.
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

// The listeners: one thread polls every connection, cuts the frames, answers
// every relay frame at once with status 1 and notes each audio frame's delay.
class Listeners {
public:
    // Each listener gets its own receive buffer and one seen flag per expected frame. The delays
    // are reserved for every listener getting every frame, e.g. 100 × 500 = 50,000 entries.
    Listeners(std::vector<int> fds, std::vector<std::uint32_t> macs, std::size_t frames)
        : fds_(std::move(fds)),
          macs_(std::move(macs)),
          buffers_(fds_.size()),
          seen_(fds_.size(), std::vector<bool>(frames, false)) {
        delays_.reserve(fds_.size() * frames);
    }
    void start(bool answer) {
        answer_ = answer;
        // Only the worker touches buffers_, seen_ and delays_, and only the counters are atomic,
        // so lost() and take_delays() belong after stop() has joined it.
        worker_ = std::thread([this] { run(); });
    }
    void stop() {
        stopping_ = true;
        if (worker_.joinable()) worker_.join();
    }
    std::size_t opened() const { return opened_; }
    std::size_t frames_received() const { return received_; }
    std::size_t closed() const { return closed_; }
    // Moves the delays out, so a second call returns no values; both drivers call it once, after
    // stop().
    std::vector<std::int64_t> take_delays() { return std::move(delays_); }
    // Frames below `sent` that some listener never got.
    std::size_t lost(std::size_t sent) const {
        std::size_t missing = 0;
        for (const auto& listener : seen_) {
            // Counts per listener: one frame missed by three listeners adds 3, so the total is at
            // most sent times the number of listeners.
            for (std::size_t i = 0; i < sent && i < listener.size(); ++i) missing += !listener[i];
        }
        return missing;
    }

private:
    void run() {
        std::vector<pollfd> descriptors;
        for (const int fd : fds_) descriptors.push_back(pollfd{fd, POLLIN, 0});
        while (!stopping_) {
            // The 50 ms poll time-out lets the loop see stopping_ soon after stop(), even when no
            // data arrives.
            if (::poll(descriptors.data(), descriptors.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < descriptors.size(); ++i) {
                if (!(descriptors[i].revents & POLLIN)) continue;
                std::uint8_t chunk[65536];
                const auto got = ::recv(fds_[i], chunk, sizeof chunk, 0);
                if (got <= 0) continue;
                // The read time is taken once per chunk, so every frame cut from it gets the same
                // arrival stamp.
                const std::int64_t at = now_ns();
                auto& buffer = buffers_[i];
                buffer.insert(buffer.end(), chunk, chunk + got);
                Bytes answers;
                std::size_t used = 0;
                while (buffer.size() - used >= 3) {
                    // Bytes 1 and 2 hold the frame's full length, high byte first: 0x00 0x16 gives
                    // a 22-byte frame.
                    const std::size_t length = (std::size_t{buffer[used + 1]} << 8) | buffer[used + 2];
                    if (length < 8) {  // not a frame: the stream is lost
                        used = buffer.size();
                        break;
                    }
                    // An incomplete frame stays in the buffer and is finished by a later recv on
                    // the same connection.
                    if (buffer.size() - used < length) break;
                    on_frame(i, &buffer[used], length, at, answers);
                    used += length;
                }
                // Drops only the bytes of whole frames, or everything after a bad length, and
                // keeps the start of a partial frame.
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
                // All answers cut from one chunk go out in a single write. In the reference run
                // answer_ is false, so nothing is written back.
                if (answer_ && !answers.empty()) write_all(fds_[i], answers);
            }
        }
    }

    void on_frame(std::size_t i, const std::uint8_t* frame, std::size_t size, std::int64_t at, Bytes& answers) {
        // The command sits at byte 6. 0x0C and 0x0E only bump the counters that through_server
        // waits on.
        const std::uint8_t command = frame[6];
        if (command == 0x0C) ++opened_;
        if (command == 0x0E) ++closed_;
        // 22 bytes are enough to hold the 4-byte number at offset 8 and the 8-byte send time at
        // offset 12.
        if (command == 0x0D && size >= 7 + 2 + 12 + 1) {
            std::uint32_t seq = 0;
            std::int64_t sent = 0;
            std::memcpy(&seq, frame + 8, sizeof seq);
            std::memcpy(&sent, frame + 12, sizeof sent);
            // A number at or beyond the expected frame count, or one already seen, is ignored, so
            // each listener adds at most one delay per frame.
            if (seq < seen_[i].size() && !seen_[i][seq]) {
                seen_[i][seq] = true;
                ++received_;
                delays_.push_back(at - sent);
            }
        }
        // Each of the three commands gets a reply carrying the command and status 1, addressed
        // with that listener's own mac.
        if (command >= 0x0C && command <= 0x0E) {
            const Bytes status{command, 0x01};
            const Bytes reply = generate_tm7e(kKind, macs_[i], status);
            answers.insert(answers.end(), reply.begin(), reply.end());
        }
    }

    std::vector<int> fds_;
    std::vector<std::uint32_t> macs_;
    std::vector<Bytes> buffers_;
    std::vector<std::vector<bool>> seen_;
    std::vector<std::int64_t> delays_;
    std::atomic<std::size_t> opened_{0};
    std::atomic<std::size_t> received_{0};
    std::atomic<std::size_t> closed_{0};
    std::atomic<bool> stopping_{false};
    bool answer_ = true;
    std::thread worker_;
};

// The speaker's audio payload: 0x0A, the frame's number, its send time, filler.
Bytes audio_payload(std::uint32_t seq) {
    // 0x55 fills whatever the writes below leave. The number goes at offset 1 and the send time at
    // offset 5, in host byte order, which is how on_frame reads them once the command byte
    // precedes the payload.
    Bytes payload(kAudioBytes, 0x55);
    payload[0] = 0x0A;
    // The time is taken before framing and writing, so the measured delay includes those steps.
    const std::int64_t at = now_ns();
    std::memcpy(&payload[1], &seq, sizeof seq);
    std::memcpy(&payload[5], &at, sizeof at);
    return payload;
}

struct Figures {
    double seconds = 0;
    std::size_t sent = 0;
    std::size_t relayed = 0;
    std::size_t lost = 0;
    std::vector<std::int64_t> delays;
};

double percentile_ms(std::vector<std::int64_t>& values, double p) {
    if (values.empty()) return 0;
    // The index is rounded to the nearest rank: with 1,000 values, p99 gives 0.99 × 999 + 0.5 =
    // 989.51, index 989; with 4 values, p50 gives index 2.
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
    // nth_element reorders the vector in place, which is why report takes Figures by value.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index] / 1e6;
}

void report(const char* name, Figures figures, int listeners) {
    auto& delays = figures.delays;
    const double p50 = percentile_ms(delays, 0.50);
    const double p99 = percentile_ms(delays, 0.99);
    const double max = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end()) / 1e6;
    // The rate divides all frames received over all listeners by the whole span, including the
    // final wait. Lost is shown against sent × listeners, e.g. 500 × 100 = 50,000.
    std::printf(
        "%-28s sent %6zu  relayed %7zu (%.0f/s over %.2f s)  latency p50 %.3f ms  p99 %.3f ms  max %.3f ms  "
        "lost %zu of %zu\n",
        name, figures.sent, figures.relayed, figures.relayed / figures.seconds, figures.seconds, p50, p99, max,
        figures.lost, figures.sent * static_cast<std::size_t>(listeners));
}

// Sends `frames` audio frames at `rate` per second through `send`, then waits
// up to 2 s for the listeners to catch up.
template <class Send>
Figures paced_talk(Listeners& listeners, std::size_t frames, int rate, int listener_count, Send&& send) {
    // At 50 frames/s the interval is 1,000,000,000 / 50 = 20,000,000 ns.
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / rate);
    const auto start = Clock::now();
    for (std::uint32_t seq = 0; seq < frames; ++seq) {
        // Sleeping until an absolute time from the start keeps one slow send from shifting every
        // later frame; a frame that is already late goes out at once.
        std::this_thread::sleep_until(start + seq * interval);
        send(seq);
    }
    const std::size_t expected = frames * static_cast<std::size_t>(listener_count);
    // The wait ends early once the listeners have received frames × listeners, e.g. 50,000. Frames
    // still missing after 2 s count as lost.
    const auto wait_until = Clock::now() + 2s;
    while (listeners.frames_received() < expected && Clock::now() < wait_until) std::this_thread::sleep_for(1ms);
    Figures figures;
    // The span runs from the first send to the end of the wait, not to the last send.
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.sent = frames;
    figures.relayed = listeners.frames_received();
    figures.lost = listeners.lost(frames);
    return figures;
}

Figures through_server(const Options& options, std::size_t frames) {
    // Declared before the server, so it is destroyed after it.
    quorvex::test::RedisServer redis;
    const std::uint16_t http_port = quorvex::test::free_loopback_port();
    const std::uint16_t tcp_port = quorvex::test::free_loopback_port();
    const std::string work = quorvex::test::make_temp_dir("quorvex-chat-load");
    const std::string log = work + "/server.log";
    // The device port and a 600 s time-out go into the environment alongside the HTTP and redis
    // ports; the server's output goes to the log named in the error below.
    const quorvex::bench::ChildProcess server({
        .program = options.server,
        .environment = quorvex::bench::server_environment(
            http_port, redis.port(), {"QXD_TCP_PORT=" + std::to_string(tcp_port), "QXD_TCP_TIMEOUT_S=600"}),
        .log_path = log,
    });
    if (!quorvex::test::wait_for_listener(http_port, 30s) || !quorvex::test::wait_for_listener(tcp_port, 30s)) {
        throw std::runtime_error("the server did not listen; its log: " + log);
    }
    // The members form a JSON array with the speaker first, e.g. [1,100,101,...,199] for 100
    // listeners, so the room holds listeners + 1 trackers.
    std::string members = "[" + std::to_string(kSpeaker);
    std::vector<std::uint32_t> macs;
    for (int i = 0; i < options.listeners; ++i) {
        // Listener macs start at 100, as in the reference run, so none equals kSpeaker.
        macs.push_back(static_cast<std::uint32_t>(100 + i));
        // Appended in two steps: GCC 12 takes "," + a temporary for an
        // overlapping copy (-Wrestrict) in the Release build.
        members += ',';
        members += std::to_string(macs.back());
    }
    members += "]";
    if (quorvex::bench::http_status(http_port, "PUT", "/chat-rooms/7", R"({"id":7,"members":)" + members + "}") != 204) {
        throw std::runtime_error("PUT /chat-rooms/7 was refused");
    }
    const int speaker = connect_to(tcp_port);
    std::vector<int> fds;
    // A single HSET writes every record, after all listeners have connected and their local
    // addresses are known.
    std::vector<std::string> hset{"HSET", "load:mac_connections"};
    for (const auto mac : macs) {
        fds.push_back(connect_to(tcp_port));
        hset.push_back(std::to_string(mac));
        // Each field is a mac, and its value is a JSON record whose addr is that listener
        // connection's local address. The speaker gets no record here.
        hset.push_back(R"({"mac":)" + std::to_string(mac) + R"(,"protocol":0,"addr":")" + local_text(fds.back()) +
                       R"(","timestamp":0})");
    }
    redis.cli(hset);

    // The listeners start answering before the speaker asks for the floor, so frames that arrive
    // right after the request are already handled.
    Listeners listeners(fds, macs, frames);
    listeners.start(true);
    const Bytes request{0x09};
    write_all(speaker, generate_tm7e(kKind, kSpeaker, request));
    // Nine bytes is the length of the grant frame built below. Any other bytes, including a short
    // read after 5 s, end the run.
    const Bytes grant = read_exactly(speaker, 9, 5s);
    if (grant != generate_tm7e(kKind, kSpeaker, Bytes{0x09, 0x01}))
        throw std::runtime_error("the talk was not granted");
    // Waits up to 5 s for every listener to receive a 0x0C; the talk starts anyway once the limit
    // passes.
    const auto opened_by = Clock::now() + 5s;
    while (listeners.opened() < macs.size() && Clock::now() < opened_by) std::this_thread::sleep_for(1ms);

    // The speaker's 0x0A replies are read and dropped as they come.
    std::atomic<bool> done{false};
    // Draining keeps the speaker's receive buffer from filling while the paced loop writes. Each
    // read ends within 50 ms, so done is checked often.
    std::thread drain([&] {
        while (!done) (void)read_exactly(speaker, 65536, 50ms);
    });
    Figures figures = paced_talk(listeners, frames, options.rate, options.listeners, [&](std::uint32_t seq) {
        write_all(speaker, generate_tm7e(kKind, kSpeaker, audio_payload(seq)));
    });
    // 0x0B follows the last audio frame. The listeners then count 0x0E frames, and a shortfall
    // after 3 s is only printed.
    write_all(speaker, generate_tm7e(kKind, kSpeaker, Bytes{0x0B}));
    const auto closed_by = Clock::now() + 3s;
    while (listeners.closed() < macs.size() && Clock::now() < closed_by) std::this_thread::sleep_for(1ms);
    if (listeners.closed() < macs.size()) {
        std::printf("  only %zu of %zu listeners were closed\n", listeners.closed(), macs.size());
    }
    // The drain thread has to stop before the speaker socket is closed, and the listener thread
    // before its delays are taken.
    done = true;
    drain.join();
    listeners.stop();
    figures.delays = listeners.take_delays();
    for (const int fd : fds) ::close(fd);
    ::close(speaker);
    quorvex::test::remove_tree(work);
    return figures;
}

// The reference: this driver writes each frame to every listener's socket itself.
Figures written_directly(const Options& options, std::size_t frames) {
    // The address is zeroed, so the bind asks for port 0; the system picks a free loopback port,
    // which getsockname then reads back.
    const int acceptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(acceptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(acceptor, 1024);
    socklen_t size = sizeof address;
    ::getsockname(acceptor, reinterpret_cast<sockaddr*>(&address), &size);
    std::vector<int> clients;
    std::vector<int> servers;
    std::vector<std::uint32_t> macs;
    // Only one connection is pending at each accept, so servers[i] is the accepted end of
    // clients[i].
    for (int i = 0; i < options.listeners; ++i) {
        clients.push_back(connect_to(ntohs(address.sin_port)));
        servers.push_back(::accept(acceptor, nullptr, nullptr));
        // The writing ends get TCP_NODELAY, as the client ends do through connect_to, so small
        // frames are sent at once.
        const int one = 1;
        ::setsockopt(servers.back(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        macs.push_back(static_cast<std::uint32_t>(100 + i));
    }
    Listeners listeners(clients, macs, frames);
    // With answering off, nothing is written back, because no code reads the accepted ends.
    listeners.start(false);
    Figures figures = paced_talk(listeners, frames, options.rate, options.listeners, [&](std::uint32_t seq) {
        // The payload is 0x0D followed by the audio payload, so on_frame finds the number at
        // offset 8 and the time at offset 12.
        Bytes relay{0x0D};
        // One payload serves every listener, so they all share one send time; a later socket in
        // the loop counts the earlier writes as delay.
        const Bytes audio = audio_payload(seq);
        relay.insert(relay.end(), audio.begin(), audio.end());
        for (std::size_t i = 0; i < servers.size(); ++i) write_all(servers[i], generate_tm7e(kKind, macs[i], relay));
    });
    listeners.stop();
    figures.delays = listeners.take_delays();
    for (const int fd : clients) ::close(fd);
    for (const int fd : servers) ::close(fd);
    ::close(acceptor);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        quorvex::bench::OptionReader()
            .value("--server", options.server)
            .value("--seconds", options.seconds)
            .value("--listeners", options.listeners)
            .value("--rate", options.rate)
            .read(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    // Frames per run: 10 s × 50 = 500 with the defaults.
    const std::size_t frames = static_cast<std::size_t>(options.seconds) * static_cast<std::size_t>(options.rate);
    std::printf("One speaker, %d audio frames/s of %zu bytes for %d s, %d listeners answering at once\n", options.rate,
                kAudioBytes, options.seconds, options.listeners);
    try {
        // The reference runs first, on its own sockets, before any server or redis is started.
        const Figures reference = written_directly(options, frames);
        report("written directly (reference)", reference, options.listeners);
        const Figures relayed = through_server(options, frames);
        report("relayed by the server", relayed, options.listeners);
        // Exit status 1 means a relayed frame was lost or an exception was thrown; 2 means the
        // options could not be read.
        return relayed.lost == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "load_chat: %s\n", error.what());
        return 1;
    }
}
