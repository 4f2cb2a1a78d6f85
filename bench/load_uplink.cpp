// Uplink load through a real broker. The server binary of this build runs
// against a redis-server and a mosquitto of its own on loopback ports, with the
// gateway broker URI pointing at that mosquitto and a satellite site put
// through the API. The driver publishes mode-3 reports of 1,000 devices (one
// report per gateway message, QoS 0, each device's reports a second apart in
// device time, round robin over the devices) and watches three things:
//   - the position events, as an operator sees them: a GET /sse-event stream
//     of the server; each event is matched to its report by mac and time stamp;
//   - the positions stored: Redis keyspace notifications for the position hash,
//     one per HSET the server makes on it;
//   - the server's resident memory, from /proc every 100 ms.
// Reference in the same run: a plain subscriber of the same broker on the
// same topics, matched by the topic's message number: what the broker hop
// alone costs, beside publish → position event.
//
// Four scenarios, each with a fresh server, Redis and broker:
//   rates  paced publishing at each rate for a fixed time, then a wait until
//          the backlog is stored: messages/s offered and stored, p50/p99/max
//          publish → event and publish → reference subscriber.
//   stall  publishing at one fixed rate throughout while redis-server is frozen
//          with SIGSTOP for a while (connections stay open, nothing answers),
//          then SIGCONT, twice by default: peak memory, memory after recovery,
//          time until the backlog is stored, and whether every message was
//          stored. The second freeze shows whether what the first left in the
//          process is reused or grows.
//   notices  gateway notices (one cmd 2 item padded to --notice-bytes) published
//          evenly over the first --spread s of a --pause-s freeze of
//          redis-server, then SIGCONT: the server's memory growth, the notices
//          that came back as events on the stream, and the log.
//   flood  the same notices as fast as one publisher can write them, Redis
//          running: memory growth, the rate, the events and the log.
// Also per rate: the CPU share of the server and of the broker, so that a
// limit can be placed (a starved machine, the broker, or the server).
//
//   load_uplink [--server PATH] [--scenario rates|stall|notices|flood|both|all]
//               [--devices N] [--rates 1000,2000,5000,10000] [--step S]
//               [--stall-rate N] [--before S] [--stall S] [--after S] [--cycles N]
//               [--no-hop] [--notices N] [--notice-bytes B] [--pause S]
//               [--spread S] [--flood N]

#include <mosquitto.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/structs.hpp"
#include "kqnb/device_frame.hpp"
#include "load_support.hpp"
#include "parsers/tm7e.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"
#include "util/text.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace quorvex;

struct Options {
    std::string server = QUORVEX_SERVER_BINARY;
    std::vector<std::string> scenarios{"rates", "stall"};
    int devices = 1000;
    std::vector<int> rates{1000, 2000, 5000, 10000};
    int step_s = 10;
    int stall_rate = 1000;
    int before_s = 5;
    int stall_s = 10;
    int after_s = 20;
    int cycles = 2;
    bool hop = true;  // the reference subscriber  // a second stall shows whether memory left after the first is reused or lost
    int notices = 30000;       // gateway notices published while Redis is frozen
    int notice_bytes = 10000;  // payload of each notice message
    int pause_s = 15;          // how long Redis stays frozen for them
    int spread_s = 10;         // they are published evenly over this much of the pause
    int flood = 100000;        // notices published as fast as the publisher can send, Redis running
};

constexpr auto kDrainLimit = 60s;  // the longest wait for a backlog after publishing stops
const std::string kNamespace = "uplink";
const std::string kTopicPrefix = "kq/up/sgw/load/";

using bench::ms;
using bench::seconds;

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = -1;
    in >> one;
    return one;
}

// User and system CPU time the process has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return -1;
    std::stringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- the reports --------------------------------------------------------------

std::uint8_t bcd(int v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

// Report k of device d: device time 2025-06-15 00:00:00 + k s; the devices
// spread over the site, each moving by less than a metre between reports.
std::vector<std::uint8_t> frame(int d, int k) {
    std::vector<std::uint8_t> data{0x25, 0x06, 0x15, bcd(k / 3600), bcd(k / 60 % 60), bcd(k % 60), 80, 0};
    const double latitude = 22.5952 + (d % 40) * 0.00004 + (k % 5) * 0.000002;
    const double longitude = 113.8692 + (d / 40 % 26) * 0.00006;
    for (std::int32_t v : {static_cast<std::int32_t>(latitude * 1e6), static_cast<std::int32_t>(longitude * 1e6)}) {
        for (int s = 24; s >= 0; s -= 8) data.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> s));
    }
    data.insert(data.end(), {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3});
    std::vector<std::uint8_t> payload{3};
    payload.insert(payload.end(), data.begin(), data.end());
    return parsers::tm7e::generate_tm7e(2, static_cast<std::uint32_t>(10000 + d), payload);
}

struct Report {
    std::string payload;
    std::uint64_t mac = 0;
    std::int64_t ts = 0;
};

Report make_report(int d, int k) {
    const auto bytes = frame(d, k);
    const auto decoded = kqnb::decode_nb_device_frame(bytes, nullptr);
    if (!decoded.source) throw std::runtime_error("a report of the driver does not decode");
    std::string hex;
    for (auto b : bytes) util::append_hex_byte(hex, b);
    return Report{R"([{"cmd":100,"data":")" + hex + R"("}])", decoded.source->pd.mac, decoded.source->pd.ts};
}

// ---- what was sent and what came back -----------------------------------------

constexpr Clock::time_point kNever{};

struct Ledger {
    struct Key {
        std::uint64_t mac;
        std::int64_t ts;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<std::uint64_t>{}(k.mac * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(k.ts));
        }
    };

    explicit Ledger(std::size_t capacity) : published(capacity), event_at(capacity), broker_at(capacity) {
        index.reserve(capacity);
    }

    std::mutex mutex;
    std::unordered_map<Key, std::size_t, KeyHash> index;
    // Written once per message number; sized up front so that no reader sees a move.
    std::vector<Clock::time_point> published, event_at, broker_at;
    std::atomic<std::size_t> count{0};
    std::atomic<std::size_t> events{0}, unmatched_events{0};
    std::atomic<std::size_t> notices{0};  // kq2-nb events on the stream

    std::size_t note(const Report& report) {
        std::lock_guard lock(mutex);
        const std::size_t i = count.load();
        if (i >= published.size()) throw std::runtime_error("ledger full");
        index.emplace(Key{report.mac, report.ts}, i);
        return i;
    }
    void sent(std::size_t i, Clock::time_point at) {
        std::lock_guard lock(mutex);
        published[i] = at;
        count = i + 1;
    }
    void event(std::uint64_t mac, std::int64_t ts, Clock::time_point at) {
        std::lock_guard lock(mutex);
        ++events;
        const auto found = index.find(Key{mac, ts});
        if (found == index.end()) {
            ++unmatched_events;
            return;
        }
        if (event_at[found->second] == kNever) event_at[found->second] = at;
    }
    void broker(std::size_t i, Clock::time_point at) {
        std::lock_guard lock(mutex);
        if (i < broker_at.size() && broker_at[i] == kNever) broker_at[i] = at;
    }
};

// Arrival times of something counted (positions stored).
struct Arrivals {
    std::mutex mutex;
    std::vector<Clock::time_point> at;
    void add(Clock::time_point t, std::size_t n) {
        std::lock_guard lock(mutex);
        at.insert(at.end(), n, t);
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return at.size();
    }
    std::size_t between(Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(at.begin(), at.end(), [&](auto t) { return t >= from && t < to; }));
    }
    // The time the n-th arrival came (1-based), if it came.
    std::optional<Clock::time_point> nth(std::size_t n) {
        std::lock_guard lock(mutex);
        if (n == 0 || n > at.size()) return std::nullopt;
        return at[n - 1];
    }
};

// ---- plain sockets --------------------------------------------------------------

// A connection that sends `request` first, for a reader that is told what comes back.
int open_with(std::uint16_t port, const std::string& request) {
    const int fd = bench::connect_loopback(port);
    if (fd < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    if (!bench::send_all(fd, request)) throw std::runtime_error("send failed");
    return fd;
}

// A reader on a thread of its own, stopped by shutting its socket.
class SocketReader {
public:
    template <class OnBytes>
    SocketReader(int fd, OnBytes on_bytes) : fd_(fd) {
        thread_ = std::thread([this, on_bytes]() mutable {
            std::vector<char> buffer(1 << 16);
            for (;;) {
                const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
                if (n <= 0) return;
                on_bytes(std::string_view(buffer.data(), static_cast<std::size_t>(n)), Clock::now());
            }
        });
    }
    ~SocketReader() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    SocketReader(const SocketReader&) = delete;
    SocketReader& operator=(const SocketReader&) = delete;

private:
    int fd_;
    std::thread thread_;
};

std::optional<std::int64_t> number_after(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    return std::strtoll(std::string(text.substr(at + key.size(), 24)).c_str(), nullptr, 10);
}

// The event stream: each "data: " … empty line is one event; a position
// event carries the position's JSON as its data bytes.
class EventStream {
public:
    EventStream(std::uint16_t http_port, Ledger& ledger)
        : ledger_(ledger),
          reader_(open(http_port), [this](std::string_view bytes, Clock::time_point now) { take(bytes, now); }) {}

    bool started() const { return started_; }

private:
    static int open(std::uint16_t port) { return open_with(port, "GET /sse-event HTTP/1.1\r\nHost: load\r\n\r\n"); }

    void take(std::string_view bytes, Clock::time_point now) {
        pending_.append(bytes);
        if (!started_) {
            const auto end = pending_.find("\r\n\r\n");
            if (end == std::string::npos) return;
            if (!pending_.starts_with("HTTP/1.1 200")) return;  // never started: the rig gives up
            pending_.erase(0, end + 4);
            started_ = true;
        }
        std::size_t at = 0;
        for (;;) {
            const auto start = pending_.find("data: ", at);
            if (start == std::string::npos) break;
            const auto end = pending_.find("\n\n", start);
            if (end == std::string::npos) break;
            one_event(std::string_view(pending_).substr(start, end - start), now);
            at = end + 2;
        }
        pending_.erase(0, at);
    }

    void one_event(std::string_view event, Clock::time_point now) {
        static const std::string kNotice = "{\"id\":" + std::to_string(db::event_id("kq2-nb")) + ",";
        if (event.substr(6).starts_with(kNotice)) {
            ledger_.notices.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        static constexpr std::string_view kData = "\"data\":[";
        const auto open = event.find(kData);
        if (open == std::string_view::npos) return;
        std::string json;
        const char* p = event.data() + open + kData.size();
        const char* end = event.data() + event.size();
        while (p < end && *p != ']') {
            char* next = nullptr;
            json.push_back(static_cast<char>(std::strtol(p, &next, 10)));
            p = next;
            if (p < end && *p == ',') ++p;
        }
        const auto mac = number_after(json, "\"mac\":");
        const auto ts = number_after(json, "\"ts\":");
        if (mac && ts) ledger_.event(static_cast<std::uint64_t>(*mac), *ts, now);
    }

    Ledger& ledger_;
    std::string pending_;
    std::atomic<bool> started_{false};
    SocketReader reader_;
};

// Keyspace notifications of the position hash: one "hset" per position stored.
class StoredCounter {
public:
    StoredCounter(std::uint16_t redis_port, Arrivals& stored)
        : stored_(stored),
          reader_(open(redis_port), [this](std::string_view bytes, Clock::time_point now) { take(bytes, now); }) {}

private:
    static int open(std::uint16_t port) {
        return open_with(port, "SUBSCRIBE __keyspace@0__:" + kNamespace + ":position_data\r\n");
    }
    void take(std::string_view bytes, Clock::time_point now) {
        static constexpr std::string_view kHset = "\r\n$4\r\nhset\r\n";
        pending_.append(bytes);
        std::size_t n = 0, after_last = 0;
        for (auto at = pending_.find(kHset); at != std::string::npos; at = pending_.find(kHset, after_last)) {
            ++n;
            after_last = at + kHset.size();
        }
        if (n) stored_.add(now, n);
        // Keep what may be the start of a marker cut by the read, but nothing of one counted.
        const std::size_t tail = pending_.size() - std::min(pending_.size(), kHset.size() - 1);
        pending_.erase(0, std::max(after_last, tail));
    }

    Arrivals& stored_;
    std::string pending_;
    SocketReader reader_;
};

// ---- MQTT clients of the driver ---------------------------------------------------

class MqttHandle {
public:
    MqttHandle(std::uint16_t port, void* owner) {
        handle_ = mosquitto_new(nullptr, true, owner);
        if (!handle_) throw std::runtime_error("mosquitto_new failed");
        port_ = port;
    }
    ~MqttHandle() {
        mosquitto_disconnect(handle_);
        mosquitto_loop_stop(handle_, false);
        mosquitto_destroy(handle_);
    }
    void start() {
        if (mosquitto_connect(handle_, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot connect to the broker");
        mosquitto_loop_start(handle_);
    }
    mosquitto* get() const { return handle_; }

private:
    mosquitto* handle_ = nullptr;
    std::uint16_t port_ = 0;
};

// The reference: a plain subscriber of the same topics, timing each arrival by its message number.
class BrokerHop {
public:
    BrokerHop(std::uint16_t port, Ledger& ledger) : ledger_(ledger), mqtt_(port, this) {
        mosquitto_connect_callback_set(mqtt_.get(), [](mosquitto* handle, void*, int rc) {
            if (rc == 0) mosquitto_subscribe(handle, nullptr, (kTopicPrefix + "#").c_str(), 0);
        });
        mosquitto_subscribe_callback_set(mqtt_.get(), [](mosquitto*, void* self, int, int, const int*) {
            static_cast<BrokerHop*>(self)->subscribed_ = true;
        });
        mosquitto_message_callback_set(mqtt_.get(), [](mosquitto*, void* self, const mosquitto_message* message) {
            const auto now = Clock::now();
            const std::string_view topic = message->topic;
            if (!topic.starts_with(kTopicPrefix)) return;
            const auto i = std::strtoull(message->topic + kTopicPrefix.size(), nullptr, 10);
            static_cast<BrokerHop*>(self)->ledger_.broker(i, now);
        });
        mqtt_.start();
        for (int i = 0; i < 500 && !subscribed_; ++i) std::this_thread::sleep_for(10ms);
        if (!subscribed_) throw std::runtime_error("the reference subscriber was not subscribed");
    }

private:
    Ledger& ledger_;
    std::atomic<bool> subscribed_{false};
    MqttHandle mqtt_;
};

class Publisher {
public:
    explicit Publisher(std::uint16_t port) : mqtt_(port, this) {
        mosquitto_connect_callback_set(mqtt_.get(), [](mosquitto*, void* self, int rc) {
            if (rc == 0) static_cast<Publisher*>(self)->connected_ = true;
        });
        // A QoS 0 message is "published" once it is written to the socket.
        mosquitto_publish_callback_set(mqtt_.get(), [](mosquitto*, void* self, int) {
            static_cast<Publisher*>(self)->written_.fetch_add(1, std::memory_order_relaxed);
        });
        mqtt_.start();
        for (int i = 0; i < 500 && !connected_; ++i) std::this_thread::sleep_for(10ms);
        if (!connected_) throw std::runtime_error("the publisher did not connect");
    }
    bool publish(const std::string& topic, const std::string& payload) {
        const bool queued = mosquitto_publish(mqtt_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                              payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
        if (queued) queued_.fetch_add(1, std::memory_order_relaxed);
        return queued;
    }
    // Messages queued in this client and not yet written to its socket.
    std::size_t unwritten() const {
        return queued_.load(std::memory_order_relaxed) - written_.load(std::memory_order_relaxed);
    }

private:
    std::atomic<bool> connected_{false};
    std::atomic<std::size_t> queued_{0}, written_{0};
    MqttHandle mqtt_;
};

// ---- the services ------------------------------------------------------------------

// The process id redis-server reports of itself: what SIGSTOP and SIGCONT go to.
pid_t redis_pid(const test::RedisServer& redis) {
    const auto info = redis.cli({"INFO", "server"});
    const auto at = info.find("process_id:");
    if (at == std::string::npos) throw std::runtime_error("redis-server gave no process id");
    return static_cast<pid_t>(std::strtol(info.c_str() + at + 11, nullptr, 10));
}

// A mosquitto that logs only trouble: with "log_type all" it would write a line per message.
class Broker {
public:
    Broker() {
        port_ = test::free_loopback_port();
        dir_ = test::make_temp_dir("quorvex-uplink-broker");
        std::ofstream config(dir_ + "/mosquitto.conf");
        config << "listener " << port_ << " 127.0.0.1\n"
               << "persistence false\nuser root\nallow_anonymous true\n"
               << "log_type error\nlog_type warning\n"
               << "max_queued_messages 1000000\n";
        config.close();
        process_ = bench::ChildProcess({
            .program = test::find_program("mosquitto"),
            .args = {"-c", dir_ + "/mosquitto.conf"},
            .log_path = dir_ + "/mosquitto.log",
            .stop_grace = 5s,
        });
        if (!test::wait_for_listener(port_, 10s)) throw std::runtime_error("mosquitto did not start");
    }
    ~Broker() {
        process_.stop();
        test::remove_tree(dir_);
    }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return process_.pid(); }

private:
    std::uint16_t port_ = 0;
    std::string dir_;
    bench::ChildProcess process_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A satellite region of about 200 m around the default map centre, loose speed limit.
const std::string kSite =
    R"([{"id":1,"points":[{"latitude":22.595,"longitude":113.869},{"latitude":22.595,"longitude":113.871},)"
    R"({"latitude":22.597,"longitude":113.871},{"latitude":22.597,"longitude":113.869}],"height":0.0,)"
    R"("map_id":9,"kind":"gnss","outer":false,"hole":false,"max_speed":1000.0,"max_outer_distance":2.0}])";

// Every 100 ms: the server's memory, and the messages published and positions stored so far.
class Sampler {
public:
    struct Sample {
        Clock::time_point at;
        long rss_kb;
        std::size_t published;
        std::size_t stored;
    };

    Sampler(pid_t pid, Ledger& ledger, Arrivals& stored) : pid_(pid), ledger_(ledger), stored_(stored) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const Sample sample{Clock::now(), bench::proc_status_field(pid_, "VmRSS:"), ledger_.count.load(), stored_.size()};
                {
                    std::lock_guard lock(mutex_);
                    samples_.push_back(sample);
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~Sampler() {
        stop_ = true;
        thread_.join();
    }
    long max_between(Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(mutex_);
        long kb = -1;
        for (const auto& s : samples_)
            if (s.at >= from && s.at < to) kb = std::max(kb, s.rss_kb);
        return kb;
    }
    long last() {
        std::lock_guard lock(mutex_);
        return samples_.empty() ? -1 : samples_.back().rss_kb;
    }
    std::vector<Sample> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    pid_t pid_;
    Ledger& ledger_;
    Arrivals& stored_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Sample> samples_;
    std::thread thread_;
};

// Everything one scenario runs against.
struct Rig {
    explicit Rig(const Options& options, std::size_t capacity)
        : ledger(capacity), work(test::make_temp_dir("quorvex-uplink")), log_path(work + "/server.log") {
        redis.cli({"CONFIG", "SET", "notify-keyspace-events", "Kh"});
        http_port = test::free_loopback_port();
        redis_process = redis_pid(redis);
        server = bench::ChildProcess({
            .program = options.server,
            .environment = {"PATH=/usr/bin:/bin", "SPDLOG_LEVEL=quorvex::mqtt=info,warn", "NO_COLOR=1",
                            "QXD_REDIS_URI=" + redis.url("/?protocol=resp3"), "QXD_REDIS_DB=" + kNamespace,
                            "QXD_HTTP_PORT=" + std::to_string(http_port),
                            "QXD_MQTT_URI=mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                                "/?client_id=quorvex-uplink-load"},
            .log_path = log_path,
            .stop_grace = 5s,
        });
        if (!test::wait_for_listener(http_port, 30s)) throw std::runtime_error("the server did not listen; log " + log_path);
        for (int i = 0; i < 300 && read_file(log_path).find("Connected to MQTT broker") == std::string::npos; ++i)
            std::this_thread::sleep_for(100ms);
        if (read_file(log_path).find("Connected to MQTT broker") == std::string::npos)
            throw std::runtime_error("the server did not reach the broker; log " + log_path);
        if (bench::http_status(http_port, "PUT", "/constraints", kSite) != 204) throw std::runtime_error("PUT /constraints failed");
        events.emplace(http_port, ledger);
        for (int i = 0; i < 500 && !events->started(); ++i) std::this_thread::sleep_for(10ms);
        if (!events->started()) throw std::runtime_error("the event stream did not start");
        stored_counter.emplace(redis.port(), stored);
        if (options.hop) hop.emplace(broker.port(), ledger);
        publisher.emplace(broker.port());
        memory.emplace(server.pid(), ledger, stored);
        std::this_thread::sleep_for(500ms);  // the server's subscription is acknowledged
    }
    ~Rig() {
        memory.reset();
        publisher.reset();
        hop.reset();
        stored_counter.reset();
        events.reset();
        server.stop();
        test::remove_tree(work);
    }

    // Publishes report k of every device from `first` on at `rate` messages/s
    // for `count` messages; `at_second` is called once a second with the seconds passed.
    template <class AtSecond>
    Clock::time_point publish(int devices, std::size_t count, int rate, std::vector<int>& next_report,
                              AtSecond at_second) {
        const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
        const auto start = Clock::now();
        int second = 0;
        for (std::size_t n = 0; n < count; ++n) {
            const int d = static_cast<int>(ledger.count.load() % static_cast<std::size_t>(devices));
            const Report report = make_report(d, next_report[d]++);
            const std::size_t i = ledger.note(report);
            const std::string topic = kTopicPrefix + std::to_string(i);
            const auto due = start + period * static_cast<long>(n);
            std::this_thread::sleep_until(due);
            if (Clock::now() - start >= std::chrono::seconds(second + 1)) at_second(++second);
            const auto now = Clock::now();
            ledger.sent(i, now);
            if (!publisher->publish(topic, report.payload)) ++publish_failures;
        }
        return Clock::now();
    }

    // Freezes redis-server without closing a connection, and lets it go on.
    void freeze_redis() { ::kill(redis_process, SIGSTOP); }
    void thaw_redis() { ::kill(redis_process, SIGCONT); }

    // Waits until `n` positions are stored; gives up at the limit or after 10 s
    // without a new one. Gives when the n-th came.
    std::optional<Clock::time_point> wait_stored(std::size_t n, Clock::duration limit) {
        const auto end = Clock::now() + limit;
        std::size_t seen = stored.size();
        auto progress = Clock::now();
        while (seen < n && Clock::now() < end && Clock::now() - progress < 10s) {
            std::this_thread::sleep_for(20ms);
            const std::size_t now_seen = stored.size();
            if (now_seen != seen) progress = Clock::now();
            seen = now_seen;
        }
        return stored.nth(n);
    }

    test::RedisServer redis;
    Broker broker;
    Ledger ledger;
    Arrivals stored;
    std::string work;
    std::string log_path;
    std::uint16_t http_port = 0;
    bench::ChildProcess server;
    pid_t redis_process = -1;
    std::optional<EventStream> events;
    std::optional<StoredCounter> stored_counter;
    std::optional<BrokerHop> hop;
    std::optional<Publisher> publisher;
    std::optional<Sampler> memory;
    std::size_t publish_failures = 0;
};

// Latencies of messages [from, to): publish → event, and publish → reference subscriber.
std::pair<bench::Spread, bench::Spread> latencies(Ledger& ledger, std::size_t from, std::size_t to) {
    std::lock_guard lock(ledger.mutex);
    std::vector<double> event, hop;
    for (std::size_t i = from; i < to; ++i) {
        if (ledger.event_at[i] != kNever) event.push_back(ms(ledger.event_at[i] - ledger.published[i]));
        if (ledger.broker_at[i] != kNever) hop.push_back(ms(ledger.broker_at[i] - ledger.published[i]));
    }
    return {bench::spread(std::move(event)), bench::spread(std::move(hop))};
}

// One report per device, not measured: the devices' first positions and the server's first allocations.
void warm_up(Rig& rig, const Options& options, std::vector<int>& next_report) {
    rig.publish(options.devices, static_cast<std::size_t>(options.devices), 1000, next_report, [](int) {});
    rig.wait_stored(static_cast<std::size_t>(options.devices), 30s);
}

bool run_rates(const Options& options) {
    std::size_t capacity = static_cast<std::size_t>(options.devices);
    for (int rate : options.rates) capacity += static_cast<std::size_t>(rate) * options.step_s;
    Rig rig(options, capacity);
    std::vector<int> next_report(options.devices, 0);
    warm_up(rig, options, next_report);
    const std::size_t warmed = rig.stored.size();

    std::printf("\n== rates: %d devices, one mode-3 report per message, QoS 0, %d s per rate\n", options.devices,
                options.step_s);
    std::printf("  server pid %d; log %s; warm-up: %zu of %d positions stored\n", rig.server.pid(), rig.log_path.c_str(),
                warmed, options.devices);
    std::printf("  %7s %9s %9s %9s %9s | %8s %8s %8s | %8s %8s %8s | %7s %7s %6s %6s %6s\n", "offered", "sent/s",
                "stored/s", "all/s", "backlog", "ev p50", "ev p99", "ev max", "hop p50", "hop p99", "hop max", "events",
                "RSS MB", "server", "broker", "load");
    std::printf("  %7s %9s %9s %9s %9s | %8s %8s %8s | %8s %8s %8s | %7s %7s %6s %6s %6s\n", "msg/s", "", "(window)",
                "(to last)", "s", "ms", "ms", "ms", "ms", "ms", "ms", "missing", "max", "CPU %", "CPU %", "1 min");
    bool every_stored = true;
    for (int rate : options.rates) {
        const std::size_t from = rig.ledger.count.load();
        const std::size_t stored_before = rig.stored.size();
        const std::size_t count = static_cast<std::size_t>(rate) * options.step_s;
        const double server_cpu = cpu_seconds(rig.server.pid());
        const double broker_cpu = cpu_seconds(rig.broker.pid());
        const auto start = Clock::now();
        const auto end = rig.publish(options.devices, count, rate, next_report, [](int) {});
        const std::size_t to = rig.ledger.count.load();
        const auto last = rig.wait_stored(stored_before + count, kDrainLimit);
        std::this_thread::sleep_for(300ms);  // the last events reach the stream
        const std::size_t in_window = rig.stored.between(start, end);
        const auto [event, hop] = latencies(rig.ledger, from, to);
        const double load = load_average();
        const double busy = seconds(Clock::now() - start);
        const double server_share = 100 * (cpu_seconds(rig.server.pid()) - server_cpu) / busy;
        const double broker_share = 100 * (cpu_seconds(rig.broker.pid()) - broker_cpu) / busy;
        if (!last) every_stored = false;
        std::printf("  %7d %9.0f %9.0f %9s %9s | %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f | %7zu %7.1f %6.0f %6.0f %6.2f\n",
                    rate,
                    count / seconds(end - start), in_window / seconds(end - start),
                    last ? std::to_string(static_cast<long>(count / seconds(*last - start))).c_str() : "-",
                    last ? std::to_string(std::max(0.0, seconds(*last - end))).substr(0, 5).c_str() : "never",
                    event.p50, event.p99, event.max, hop.p50, hop.p99, hop.max, count - event.count,
                    rig.memory->max_between(start, Clock::now()) / 1024.0, server_share, broker_share, load);
        if (!last) {
            std::printf("          only %zu of %zu positions stored %lld s after the last publish\n",
                        rig.stored.size() - stored_before, count, static_cast<long long>(kDrainLimit.count()));
        }
        std::fflush(stdout);
    }
    std::printf("  events that matched no report: %zu of %zu; publish failures: %zu\n",
                rig.ledger.unmatched_events.load(), rig.ledger.events.load(), rig.publish_failures);
    std::printf("  server log (WARN and above, numbers as #):\n");
    for (const auto& [text, n] : bench::log_summary(rig.log_path)) std::printf("    %5d× %s\n", n, text.c_str());
    std::printf("  %s\n", every_stored ? "every position stored" : "SOME POSITIONS NOT STORED");
    return every_stored;
}

// One freeze of Redis and what followed it.
struct Cycle {
    Clock::time_point paused, resumed, end;
    std::size_t published_at_pause = 0, published_at_resume = 0;
};

bool run_stall(const Options& options) {
    const int cycle_s = options.stall_s + options.after_s;
    const std::size_t total = static_cast<std::size_t>(options.stall_rate) * (options.before_s + options.cycles * cycle_s);
    Rig rig(options, total + static_cast<std::size_t>(options.devices));
    std::vector<int> next_report(options.devices, 0);
    warm_up(rig, options, next_report);
    const std::size_t from = rig.ledger.count.load();
    const std::size_t stored_before = rig.stored.size();

    std::printf("\n== stall: %d messages/s of %d devices; after %d s, %d times: redis-server frozen (SIGSTOP) for %d s,"
                " then SIGCONT and %d s more\n",
                options.stall_rate, options.devices, options.before_s, options.cycles, options.stall_s,
                options.after_s);
    std::printf("  server pid %d; log %s\n", rig.server.pid(), rig.log_path.c_str());
    std::printf("  %4s %8s %9s %9s %9s %6s\n", "s", "RSS MB", "published", "events", "stored", "load");

    const auto start = Clock::now();
    std::vector<Cycle> cycles(static_cast<std::size_t>(options.cycles));
    bool frozen = false;
    auto at_second = [&](int second) {
        const int into = second - options.before_s;
        const char* mark = "";
        if (into >= 0 && into < options.cycles * cycle_s) {
            Cycle& cycle = cycles[static_cast<std::size_t>(into / cycle_s)];
            if (into % cycle_s == 0) {
                cycle.published_at_pause = rig.ledger.count.load() - from;
                rig.freeze_redis();
                cycle.paused = Clock::now();
                frozen = true;
                mark = "  SIGSTOP";
            } else if (into % cycle_s == options.stall_s) {
                rig.thaw_redis();
                cycle.resumed = Clock::now();
                cycle.published_at_resume = rig.ledger.count.load() - from;
                frozen = false;
                mark = "  SIGCONT";
            }
            if (into % cycle_s == cycle_s - 1) cycle.end = Clock::now();
        }
        std::size_t events = 0;
        {
            std::lock_guard lock(rig.ledger.mutex);
            for (std::size_t i = from; i < rig.ledger.count.load(); ++i) events += rig.ledger.event_at[i] != kNever;
        }
        std::printf("  %4d %8.1f %9zu %9zu %9zu %6.2f%s\n", second, rig.memory->last() / 1024.0,
                    rig.ledger.count.load() - from, events, rig.stored.size() - stored_before, load_average(), mark);
        std::fflush(stdout);
    };
    const auto end = rig.publish(options.devices, total, options.stall_rate, next_report, at_second);
    if (frozen) rig.thaw_redis();
    const auto all_stored = rig.wait_stored(stored_before + total, kDrainLimit);
    std::this_thread::sleep_for(2s);
    const std::size_t stored = rig.stored.size() - stored_before;
    const auto samples = rig.memory->samples();

    // Messages of the last second before the freeze may wait through it: left out.
    const auto [before_ev, before_hop] =
        latencies(rig.ledger, from, from + static_cast<std::size_t>(options.stall_rate) * (options.before_s - 1));
    std::printf("  before the first stall (all but its last second): RSS max %.1f MB; publish → event p50 %.2f ms,"
                " p99 %.2f ms (reference hop"
                " p99 %.2f ms)\n",
                rig.memory->max_between(start, cycles.front().paused) / 1024.0, before_ev.p50, before_ev.p99,
                before_hop.p99);
    for (std::size_t c = 0; c < cycles.size(); ++c) {
        const Cycle& cycle = cycles[c];
        if (cycle.resumed == Clock::time_point{}) continue;
        const auto cycle_end = cycle.end == Clock::time_point{} ? Clock::now() : cycle.end;
        // Published minus stored: the backlog. It is cleared when it is back
        // down to what it is at the end of the cycle (the positions lost and
        // the few in flight).
        std::size_t plateau = 0;
        for (const auto& s : samples)
            if (s.at <= cycle_end) plateau = s.published - s.stored;
        std::optional<Clock::time_point> cleared;
        std::size_t peak_backlog = 0;
        for (const auto& s : samples) {
            if (s.at < cycle.paused || s.at > cycle_end) continue;
            peak_backlog = std::max(peak_backlog, s.published - s.stored);
            if (!cleared && s.at >= cycle.resumed && s.published - s.stored <= plateau + options.stall_rate / 10)
                cleared = s.at;
        }
        const std::size_t after_from = from + cycle.published_at_resume + static_cast<std::size_t>(options.stall_rate) * 5;
        const std::size_t after_to = std::min(from + total, from + cycle.published_at_resume +
                                                                static_cast<std::size_t>(options.stall_rate) * options.after_s);
        const auto [after_ev, after_hop] = latencies(rig.ledger, std::min(after_from, after_to), after_to);
        std::printf("  stall %zu: RSS at SIGSTOP %.1f MB, max while frozen %.1f MB, max after SIGCONT %.1f MB, at the"
                    " cycle's end %.1f MB; backlog peak %zu messages, cleared %s after SIGCONT; from 5 s after SIGCONT: publish → event p50 %.2f ms, p99 %.2f ms (hop p99 %.2f ms)\n",
                    c + 1, rig.memory->max_between(cycle.paused - 150ms, cycle.paused) / 1024.0,
                    rig.memory->max_between(cycle.paused, cycle.resumed) / 1024.0,
                    rig.memory->max_between(cycle.resumed, cycle_end) / 1024.0,
                    rig.memory->max_between(cycle_end - 150ms, cycle_end) / 1024.0, peak_backlog,
                    cleared ? (std::to_string(seconds(*cleared - cycle.resumed)).substr(0, 5) + " s").c_str() : "never",
                    after_ev.p50, after_ev.p99, after_hop.p99);
    }
    std::printf("  in all: stored %zu of %zu positions (%s); events for %zu of %zu messages (%zu events missed by the"
                " stream); peak RSS (VmHWM) %.1f MB, RSS 2 s after the last store %.1f MB; publish ended %.1f s after"
                " start\n",
                stored, total, all_stored ? "all" : "SOME NOT STORED", latencies(rig.ledger, from, from + total).first.count,
                total, total - latencies(rig.ledger, from, from + total).first.count,
                bench::proc_status_field(rig.server.pid(), "VmHWM:") / 1024.0, rig.memory->last() / 1024.0, seconds(end - start));
    std::printf("  server log (WARN and above, numbers as #):\n");
    for (const auto& [text, n] : bench::log_summary(rig.log_path)) std::printf("    %5d× %s\n", n, text.c_str());
    std::fflush(stdout);
    return all_stored.has_value();
}

// One gateway notice (cmd 2) in a message of `bytes` bytes: a key the
// gateway protocol ignores carries the rest.
std::string notice_payload(int n, int bytes) {
    std::string head = R"([{"cmd":2,"type":1,"status":)" + std::to_string(n % 1000) + R"(,"pad":")";
    const std::string tail = "\"}]";
    const auto fill = static_cast<std::size_t>(std::max(0, bytes - static_cast<int>(head.size() + tail.size())));
    return head + std::string(fill, 'x') + tail;
}

// Each second while `busy` holds: the server's memory, notices published and
// notices that came back as events.
template <class Busy>
void watch_notices(Rig& rig, Clock::time_point start, const std::atomic<std::size_t>& published, Busy busy,
                   const char* mark = "") {
    int second = static_cast<int>(seconds(Clock::now() - start));
    while (busy()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int now = static_cast<int>(seconds(Clock::now() - start));
        if (now == second) continue;
        second = now;
        std::printf("  %4d %8.1f %9zu %9zu %6.2f%s\n", second, rig.memory->last() / 1024.0, published.load(),
                    rig.ledger.notices.load(), load_average(), mark);
        mark = "";
        std::fflush(stdout);
    }
}

// Notices while the store does not answer: every message taken waits with its
// event task, so what the server holds is what its bound lets in.
bool run_notices(const Options& options) {
    Options quiet = options;
    quiet.hop = false;
    Rig rig(quiet, 1);
    std::this_thread::sleep_for(1s);
    const long base_kb = rig.memory->last();
    std::printf(
        "\n== notices: %d gateway notices of %d bytes, published over %d s of a %d-s Redis freeze (SIGSTOP),"
        " then SIGCONT and %d s more\n",
        options.notices, options.notice_bytes, options.spread_s, options.pause_s, options.after_s);
    std::printf("  server pid %d; log %s; RSS before %.1f MB\n", rig.server.pid(), rig.log_path.c_str(),
                base_kb / 1024.0);
    std::printf("  %4s %8s %9s %9s %6s\n", "s", "RSS MB", "published", "events", "load");

    std::atomic<std::size_t> published{0};
    const auto start = Clock::now();
    rig.freeze_redis();
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        const auto period = std::chrono::nanoseconds(1'000'000'000LL * options.spread_s / options.notices);
        for (int n = 0; n < options.notices; ++n) {
            std::this_thread::sleep_until(start + period * n);
            if (!rig.publisher->publish(kTopicPrefix + std::to_string(n), notice_payload(n, options.notice_bytes)))
                ++rig.publish_failures;
            published.fetch_add(1, std::memory_order_relaxed);
        }
        sending = false;
    });
    const auto resume_at = start + std::chrono::seconds(options.pause_s);
    watch_notices(
        rig, start, published, [&] { return Clock::now() < resume_at; }, "  SIGSTOP");
    sender.join();
    rig.thaw_redis();
    const auto resumed = Clock::now();
    std::printf("  SIGCONT after %.1f s%s\n", seconds(resumed - start), sending ? " (still publishing)" : "");
    const auto end_at = resumed + std::chrono::seconds(options.after_s);
    watch_notices(rig, start, published, [&] { return Clock::now() < end_at; });

    const long frozen_kb = rig.memory->max_between(start, resumed);
    const long after_kb = rig.memory->max_between(resumed, Clock::now());
    std::printf(
        "  RSS before %.1f MB, max while frozen %.1f MB (+%.1f MB), max after SIGCONT %.1f MB (+%.1f MB),"
        " at the end %.1f MB; peak RSS (VmHWM) %.1f MB\n",
        base_kb / 1024.0, frozen_kb / 1024.0, (frozen_kb - base_kb) / 1024.0, after_kb / 1024.0,
        (after_kb - base_kb) / 1024.0, rig.memory->last() / 1024.0,
        bench::proc_status_field(rig.server.pid(), "VmHWM:") / 1024.0);
    std::printf("  %zu notices published (%zu publish failures), %zu came back as events\n", published.load(),
                rig.publish_failures, rig.ledger.notices.load());
    std::printf("  server log (WARN and above, numbers as #):\n");
    for (const auto& [text, n] : bench::log_summary(rig.log_path)) std::printf("    %5d× %s\n", n, text.c_str());
    std::fflush(stdout);
    return true;
}

// Notices as fast as one publisher can write them, the store answering: what
// waits between the broker link and the pipeline is what the server holds.
bool run_flood(const Options& options) {
    Options quiet = options;
    quiet.hop = false;
    Rig rig(quiet, 1);
    std::this_thread::sleep_for(1s);
    const long base_kb = rig.memory->last();
    std::printf("\n== flood: %d gateway notices of %d bytes, as fast as one publisher writes them, Redis running\n",
                options.flood, options.notice_bytes);
    std::printf("  server pid %d; log %s; RSS before %.1f MB\n", rig.server.pid(), rig.log_path.c_str(),
                base_kb / 1024.0);
    std::printf("  %4s %8s %9s %9s %6s\n", "s", "RSS MB", "published", "events", "load");

    std::atomic<std::size_t> published{0};
    std::atomic<bool> sending{true};
    const auto start = Clock::now();
    Clock::time_point sent_at;
    std::thread sender([&] {
        for (int n = 0; n < options.flood; ++n) {
            // The publisher's own queue stays short: the pace is what its socket takes.
            while (rig.publisher->unwritten() > 256) std::this_thread::sleep_for(50us);
            if (!rig.publisher->publish(kTopicPrefix + std::to_string(n), notice_payload(n, options.notice_bytes)))
                ++rig.publish_failures;
            published.fetch_add(1, std::memory_order_relaxed);
        }
        while (rig.publisher->unwritten() > 0) std::this_thread::sleep_for(1ms);
        sent_at = Clock::now();
        sending = false;
    });
    watch_notices(rig, start, published, [&] { return sending.load(); });
    sender.join();
    // Then until the events stop coming (3 s without one), at most a minute.
    std::size_t seen = rig.ledger.notices.load();
    auto progress = Clock::now();
    watch_notices(rig, start, published, [&] {
        const std::size_t now_seen = rig.ledger.notices.load();
        if (now_seen != seen) progress = Clock::now();
        seen = now_seen;
        return Clock::now() - progress < 3s && Clock::now() - sent_at < kDrainLimit;
    });
    const long peak_kb = rig.memory->max_between(start, Clock::now());
    std::printf(
        "  written in %.2f s (%.0f messages/s, %.0f MB/s); RSS before %.1f MB, max %.1f MB (+%.1f MB), at the"
        " end %.1f MB; peak RSS (VmHWM) %.1f MB\n",
        seconds(sent_at - start), options.flood / seconds(sent_at - start),
        options.flood * static_cast<double>(options.notice_bytes) / 1e6 / seconds(sent_at - start), base_kb / 1024.0,
        peak_kb / 1024.0, (peak_kb - base_kb) / 1024.0, rig.memory->last() / 1024.0,
        bench::proc_status_field(rig.server.pid(), "VmHWM:") / 1024.0);
    std::printf("  %zu notices published (%zu publish failures), %zu came back as events\n", published.load(),
                rig.publish_failures, rig.ledger.notices.load());
    std::printf("  server log (WARN and above, numbers as #):\n");
    for (const auto& [text, n] : bench::log_summary(rig.log_path)) std::printf("    %5d× %s\n", n, text.c_str());
    std::fflush(stdout);
    return true;
}

std::vector<int> parse_list(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
    return out;
}

Options parse_options(int argc, char** argv) {
    Options options;
    bench::OptionReader()
        .value("--server", options.server)
        .value("--scenario",
               [&](const std::string& s) {
                   if (s == "both")
                       options.scenarios = {"rates", "stall"};
                   else if (s == "all")
                       options.scenarios = {"rates", "stall", "notices", "flood"};
                   else if (s == "rates" || s == "stall" || s == "notices" || s == "flood")
                       options.scenarios = {s};
                   else
                       throw std::runtime_error("--scenario: rates, stall, notices, flood, both or all");
               })
        .value("--devices", options.devices)
        .value("--rates", [&](const std::string& text) { options.rates = parse_list(text); })
        .value("--step", options.step_s)
        .value("--stall-rate", options.stall_rate)
        .value("--before", options.before_s)
        .value("--stall", options.stall_s)
        .value("--after", options.after_s)
        .value("--cycles", options.cycles)
        .flag("--no-hop", [&] { options.hop = false; })
        .value("--notices", options.notices)
        .value("--notice-bytes", options.notice_bytes)
        .value("--pause", options.pause_s)
        .value("--spread", options.spread_s)
        .value("--flood", options.flood)
        .read(argc, argv);
    if (options.devices <= 0 || options.step_s <= 0 || options.stall_rate <= 0 || options.rates.empty() ||
        options.cycles <= 0 || options.before_s <= 0 || options.stall_s <= 0 || options.after_s <= 0 ||
        options.notices <= 0 || options.notice_bytes <= 0 || options.pause_s <= 0 || options.spread_s <= 0 ||
        options.flood <= 0)
        throw std::runtime_error("counts, rates and times must be positive");
    for (int rate : options.rates)
        if (rate <= 0) throw std::runtime_error("rates must be positive");
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    mosquitto_lib_init();
    bool ok = true;
    try {
        for (const auto& scenario : options.scenarios) {
            if (scenario == "rates")
                ok = run_rates(options) && ok;
            else if (scenario == "stall")
                ok = run_stall(options) && ok;
            else if (scenario == "notices")
                ok = run_notices(options) && ok;
            else
                ok = run_flood(options) && ok;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "load_uplink: %s\n", error.what());
        return 1;
    }
    mosquitto_lib_cleanup();
    return ok ? 0 : 1;
}
