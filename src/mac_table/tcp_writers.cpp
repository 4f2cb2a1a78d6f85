#include "mac_table/tcp_writers.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <fmt/ostream.h>

#include "mac_table/mac_connections.hpp"
#include "util/log.hpp"

namespace quorvex::mac_table {

struct TcpWriter::State {
    State(const PeerAddress& peer, std::shared_ptr<asio::ip::tcp::socket> socket, std::size_t capacity)
        : peer(peer), socket(std::move(socket)), capacity(capacity) {}

    PeerAddress peer;
    std::shared_ptr<asio::ip::tcp::socket> socket;
    std::size_t capacity;
    std::atomic<bool> ended{false};
    // Messages handed in and not yet taken into a write, counted by the callers.
    std::atomic<std::size_t> queued{0};

    // On the socket's executor only, where the connection reads too.
    std::deque<std::vector<std::uint8_t>> waiting;
    bool writing = false;  // a write task holds the socket's sending side
    bool held = false;     // the connection is cutting a chunk: its replies leave together after it
    asio::cancellation_signal stop;  // bound to each write task in turn

    // An episode of drops: from the first message dropped for a full queue
    // until the queue has stayed below its bound for a whole second, or the
    // connection ends. A device that never reads would otherwise cost a log
    // line per message; and one whose socket buffer still takes a little now
    // and then empties its queue many times a second without catching up.
    std::atomic<bool> dropping{false};
    // When the queue was last seen at its bound during an episode, in steady-clock ticks.
    std::atomic<std::int64_t> full_at{0};
    std::mutex drops_lock;
    std::size_t dropped_messages = 0;  // under drops_lock
    std::size_t dropped_bytes = 0;     // under drops_lock
};

namespace {

struct WriterTable {
    std::shared_mutex mutex;
    std::map<PeerAddress, std::shared_ptr<TcpWriter>> writers;
};

WriterTable& tcp_writers() {
    static WriterTable* const table = new WriterTable;  // lives until the process ends
    return *table;
}

constexpr auto& logger = util::log::logger<"quorvex::mac_table">;

// How long a queue must stay below its bound before its episode of drops ends.
constexpr std::chrono::steady_clock::duration kDropsQuiet = std::chrono::seconds(1);

std::int64_t steady_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

asio::awaitable<void> watch_drops(std::shared_ptr<TcpWriter::State> state);

// What a test runs inside a first drop; empty in the server.
struct FirstDropHook {
    std::mutex mutex;
    std::function<void(const PeerAddress&)> hook;  // under mutex
};

FirstDropHook& first_drop_hook() {
    static auto* const cell = new FirstDropHook;  // lives until the process ends
    return *cell;
}

std::function<void(const PeerAddress&)> current_first_drop_hook() {
    auto& cell = first_drop_hook();
    std::lock_guard hold(cell.mutex);
    return cell.hook;
}

void note_drop(const std::shared_ptr<TcpWriter::State>& state, std::size_t bytes) {
    {
        std::lock_guard hold(state->drops_lock);
        // A connection that ended drops what comes without a word.
        if (state->ended.load()) return;
        state->full_at.store(steady_ticks(), std::memory_order_relaxed);
        state->dropped_bytes += bytes;
        if (state->dropped_messages++ > 0) return;
        // A close() on another thread may land here, after the look at `ended`:
        // it then finds no episode to end, and the watch ends this one.
        if (const auto hook = current_first_drop_hook()) hook(state->peer);
        state->dropping.store(true);
        logger().warn("Outbound queue of {} is full, dropped a message of {} bytes", fmt::streamed(state->peer), bytes);
    }
    // Spawned with the lock let go: the watch starts at once, inside this call,
    // whenever the connection's strand is idle, and it may end the episode,
    // which takes the lock.
    asio::co_spawn(state->socket->get_executor(), watch_drops(state), asio::detached);
}

// Closes the episode of drops, if one is open, with its counts; of all the
// callers, the one that finds the counts under the lock writes the line, once.
//
// The look at `dropping` only spares the lock, and relaxed is enough for it.
// The watch reads its own episode's store of true or a later value: it starts
// after that store, on the dropping thread itself or through the executor's
// queue, whose hand-over is a release/acquire pair. A later value is the false
// of whoever ended the episode, never the true of a next one: none begins while
// this one is open, nor after an end that took the lock, whose unlock carries
// `ended` to the next drop's look at it. close() and end_writing may read a
// stale false (a weakly ordered CPU allows it even right after their store to
// `ended`), or come before the drop's store of true; then the episode's watch
// has still to leave, and ends it when it does.
void end_drops(TcpWriter::State& state) {
    if (!state.dropping.load(std::memory_order_relaxed)) return;
    std::lock_guard hold(state.drops_lock);
    if (state.dropped_messages == 0) return;
    logger().warn("Outbound queue of {} was full: dropped {} messages of {} bytes in all", fmt::streamed(state.peer),
                  state.dropped_messages, state.dropped_bytes);
    state.dropped_messages = 0;
    state.dropped_bytes = 0;
    state.dropping.store(false);
}

// Ends the episode once the queue has been below its bound for kDropsQuiet, or
// once the connection has ended. The end itself mostly ends it first, but not
// when it came between the first drop's look at `ended` and its store to
// `dropping`: so however the loop ends, the watch ends the episode on leaving.
// The loop's loads only choose when: `dropping` reads false only once the
// episode was ended, and a stale false of `ended` only puts the leaving off to
// a later turn of the timer.
asio::awaitable<void> watch_drops(std::shared_ptr<TcpWriter::State> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (state->dropping.load() && !state->ended.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (state->queued.load() >= state->capacity) state->full_at.store(now.time_since_epoch().count());
        const std::chrono::steady_clock::time_point full_at(
            std::chrono::steady_clock::duration(state->full_at.load(std::memory_order_relaxed)));
        if (now - full_at >= kDropsQuiet) break;
        timer.expires_at(full_at + kDropsQuiet);
        auto [ignored] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ignored;
    }
    end_drops(*state);
}

// A write that fails means the connection is gone: nothing later could reach it either.
void end_writing(TcpWriter::State& state) {
    state.ended = true;
    end_drops(state);
    state.writing = false;
    state.queued.fetch_sub(state.waiting.size());
    state.waiting.clear();
}

using Batch = std::vector<std::vector<std::uint8_t>>;

// Up to 64 waiting messages, taken for one gathered write.
Batch take_batch(TcpWriter::State& state) {
    constexpr std::size_t kMessagesPerWrite = 64;
    Batch batch;
    while (!state.waiting.empty() && batch.size() < kMessagesPerWrite) {
        batch.push_back(std::move(state.waiting.front()));
        state.waiting.pop_front();
    }
    state.queued.fetch_sub(batch.size());
    return batch;
}

std::vector<asio::const_buffer> buffers_of(const Batch& batch) {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(batch.size());
    for (const auto& message : batch) buffers.push_back(asio::buffer(message));
    return buffers;
}

// Writes the rest of a batch the socket did not take at once, then every
// batch that waits behind it, each written whole before the next is taken.
asio::awaitable<void> write_on(std::shared_ptr<TcpWriter::State> state, Batch batch, std::size_t written) {
    for (;;) {
        boost::beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers_of(batch));
        rest.consume(written);
        auto write = asio::async_write(*state->socket, rest, asio::as_tuple(asio::use_awaitable));
        auto [error, count] = co_await std::move(write);
        (void)count;
        if (error || state->ended) {
            end_writing(*state);
            co_return;
        }
        if (state->waiting.empty() || state->held) break;
        batch = take_batch(*state);
        written = 0;
    }
    state->writing = false;
}

// On the socket's executor: writes what waits, at once while the socket takes
// it, through a write task once it does not. Messages already queued behind the
// first leave with it in one gathered write: a device's acknowledgements of one
// chunk cost one system call.
void write_waiting(const std::shared_ptr<TcpWriter::State>& state) {
    auto& socket = *state->socket;
    while (!state->writing && !state->held && !state->ended && !state->waiting.empty()) {
        Batch batch = take_batch(*state);
        const auto buffers = buffers_of(batch);
        boost::system::error_code error;
        if (!socket.non_blocking()) socket.non_blocking(true, error);
        std::size_t written = 0;
        if (socket.non_blocking()) {
            written = socket.write_some(buffers, error);
            if (error == asio::error::would_block || error == asio::error::try_again) error = {};
            if (error) {
                end_writing(*state);
                return;
            }
            if (written == asio::buffer_size(buffers)) continue;
        }
        state->writing = true;
        asio::co_spawn(socket.get_executor(), write_on(state, std::move(batch), written),
                       asio::bind_cancellation_slot(state->stop.slot(), asio::detached));
    }
}

bool parse_port(std::string_view text, unsigned short& port) {
    if (text.empty()) return false;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

}  // namespace

TcpWriter::TcpWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

const PeerAddress& TcpWriter::peer() const { return state_->peer; }

bool TcpWriter::enqueue(std::vector<std::uint8_t> bytes) {
    if (state_->ended.load()) return false;
    const std::size_t before = state_->queued.fetch_add(1);
    if (before >= state_->capacity) {
        state_->queued.fetch_sub(1);
        if (state_->ended.load()) return false;
        note_drop(state_, bytes.size());
        return false;
    }
    // Filled to its bound during an episode: the quiet second starts again.
    if (before + 1 == state_->capacity && state_->dropping.load(std::memory_order_relaxed)) {
        state_->full_at.store(steady_ticks(), std::memory_order_relaxed);
    }
    // At once from the connection's own reads; posted from anywhere else.
    asio::dispatch(state_->socket->get_executor(), [state = state_, bytes = std::move(bytes)]() mutable {
        if (state->ended) {
            state->queued.fetch_sub(1);
            return;
        }
        state->waiting.push_back(std::move(bytes));
        write_waiting(state);
    });
    return true;
}

void TcpWriter::hold() { state_->held = true; }

void TcpWriter::release() {
    state_->held = false;
    write_waiting(state_);
}

void set_first_drop_hook_for_tests(std::function<void(const PeerAddress&)> hook) {
    auto& cell = first_drop_hook();
    std::lock_guard hold(cell.mutex);
    cell.hook = std::move(hook);
}

void TcpWriter::close() {
    if (state_->ended.exchange(true)) return;
    end_drops(*state_);
    asio::post(state_->socket->get_executor(), [state = state_] {
        state->queued.fetch_sub(state->waiting.size());
        state->waiting.clear();
        // Only a write task still under way has its cancellation on the slot.
        if (state->writing) state->stop.emit(asio::cancellation_type::terminal);
    });
}

std::shared_ptr<TcpWriter> register_tcp_writer(const PeerAddress& peer, std::shared_ptr<asio::ip::tcp::socket> socket,
                                               std::size_t queue_capacity) {
    auto state = std::make_shared<TcpWriter::State>(peer, std::move(socket), queue_capacity);
    auto writer = std::make_shared<TcpWriter>(state);
    {
        // A writer replaced here still belongs to its own connection, which ends it.
        auto& table = tcp_writers();
        std::unique_lock lock(table.mutex);
        table.writers[peer] = writer;
    }
    return writer;
}

void remove_tcp_writer(const PeerAddress& peer, const std::shared_ptr<TcpWriter>& writer) {
    {
        auto& table = tcp_writers();
        std::unique_lock lock(table.mutex);
        auto found = table.writers.find(peer);
        if (found != table.writers.end() && found->second == writer) table.writers.erase(found);
    }
    if (writer) writer->close();
}

std::shared_ptr<TcpWriter> find_tcp_writer(const PeerAddress& peer) {
    auto& table = tcp_writers();
    std::shared_lock lock(table.mutex);
    auto found = table.writers.find(peer);
    return found == table.writers.end() ? nullptr : found->second;
}

bool write_to_tcp_client(const PeerAddress& peer, std::vector<std::uint8_t> bytes) {
    auto writer = find_tcp_writer(peer);
    return writer && writer->enqueue(std::move(bytes));
}

void send_to_tcp_client(const PeerAddress& peer, std::vector<std::uint8_t> bytes) {
    (void)write_to_tcp_client(peer, std::move(bytes));
}

asio::awaitable<void> send_message_to_macs(redis::Store store, std::vector<db::SendMessageItem> items) {
    std::vector<std::uint64_t> macs;
    macs.reserve(items.size());
    // Where each device's items stand in the list, in list order.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> items_of;
    for (std::size_t i = 0; i < items.size(); ++i) {
        macs.push_back(items[i].mac);
        items_of[items[i].mac].push_back(i);
    }
    auto lookup = get_mac_connections(store, std::move(macs));
    auto records = co_await std::move(lookup);
    if (!records) {
        logger().warn("{} of {} send-message items not sent: TCP connection records not read: {}", items.size(),
                      items.size(), records.error().message);
        co_return;
    }

    // The records come in the order asked, so the k-th record of a device
    // answers the k-th item for it.
    std::unordered_map<std::uint64_t, std::size_t> paired;
    for (const MacConnection& record : *records) {
        auto positions = items_of.find(record.mac);
        if (positions == items_of.end()) continue;
        const std::size_t k = paired[record.mac]++;
        if (k >= positions->second.size()) continue;
        auto peer = parse_socket_address(record.addr);
        if (!peer) continue;
        auto writer = find_tcp_writer(*peer);
        if (!writer) continue;
        writer->enqueue(std::move(items[positions->second[k]].data));
    }
}

std::optional<PeerAddress> parse_socket_address(std::string_view text) {
    boost::system::error_code error;
    unsigned short port = 0;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const std::string host(text.substr(1, close - 1));
        const auto address = asio::ip::make_address_v6(host, error);
        if (error || !parse_port(text.substr(close + 2), port)) return std::nullopt;
        return PeerAddress(address, port);
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(0, colon));
    const auto address = asio::ip::make_address_v4(host, error);
    if (error || !parse_port(text.substr(colon + 1), port)) return std::nullopt;
    return PeerAddress(address, port);
}

}  // namespace quorvex::mac_table
