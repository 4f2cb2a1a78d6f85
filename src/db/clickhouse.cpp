/*
 * Turns a ClickHouse URI into client settings and a schema, then brings the store up.
 * read_clickhouse_uri parses the escaped URL with Boost.URL, checks its scheme, host, port and
 * names, takes out cluster, ttl and itv, and rebuilds a normalised client URL that keeps the other
 * query pairs. clickhouse_init polls the server until it answers, fills the chosen schema with
 * schema_script, splits it with schema_statements and runs each statement. It then sets the
 * database and publishes the client through an atomic pointer that clickhouse_client reads. The
 * write-buffer timer starts last, with the parsed flush interval.
 */
#include "db/clickhouse.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "db/sinks.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/url_text.hpp"

namespace quorvex::db {

namespace asio = boost::asio;

namespace {

// Defaults used when the URI leaves these out; kDefaultItv equals the default of
// ClickHouseUri::itv.
constexpr std::string_view kDefaultDatabase = "quorvex";
constexpr std::string_view kDefaultTtl = "30";
constexpr std::uint64_t kDefaultItv = 500;
constexpr auto kReadinessPause = std::chrono::seconds(3);

constexpr auto& logger = util::log::logger<"quorvex::db::clickhouse">;

// Set at most once by compare-exchange in clickhouse_init; release and acquire ordering lets
// readers see a fully configured client.
std::atomic<const ClickHouseClient*> published_client{nullptr};

// An ASCII letter or underscore first, then letters, digits and underscores: "db1" passes, while
// "1db", "a-b" and the empty text fail.
bool is_identifier(std::string_view name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (name.empty() || !letter(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Up to nine digits: a retention of more than a million years is a typo.
bool is_day_count(std::string_view text) {
    // A sign is refused as well: "+30" fails, although itv accepts a leading "+".
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keys match exactly and case-sensitively, so "TTL" stays among the client's query pairs.
bool is_option_key(std::string_view key) { return key == "cluster" || key == "ttl" || key == "itv"; }

// Changes ASCII letters only; other bytes, including UTF-8 ones, stay as they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Query text as a URL serialises it: bytes that a special URL's query cannot
// hold raw are percent-encoded, everything else stays as it is.
std::string serialise_query(std::string_view text) {
    // Selects the bytes to encode: controls, space, bytes from 0x7F up, and the five punctuation
    // marks listed.
    return util::percent_encode(text, [](unsigned char c) {
        return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    });
}

// The pairs other than cluster, ttl and itv, as decoded, joined back into a
// query text.
std::string join_clickhouse_options(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Pairs are joined in URI order, and a key with an empty value keeps its "=": ("a", "") gives
    // "a=".
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out.append(key);
        out.push_back('=');
        out.append(value);
    }
    return out;
}

// Length of the Unicode white-space character that starts (or, backwards,
// ends) the text; 0 when there is none.
std::size_t space_at_front(std::string_view text) {
    // Returning 0 on empty text ends the trimming loops.
    if (text.empty()) return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    // Space and the tab-to-carriage-return range are each one byte long.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Multi-byte white-space sequences of two or three bytes; the first one that prefixes the text
    // is taken.
    static constexpr std::string_view wide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto space : wide) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

// Tries tails of 1, 2 and 3 bytes and accepts one only when the whole tail is a single white-space
// character, so a lone continuation byte fails and the longer tail is tried next.
std::size_t space_at_back(std::string_view text) {
    for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
        const auto tail = text.substr(text.size() - width);
        if (space_at_front(tail) == width) return width;
    }
    return 0;
}

// Text made only of white space becomes empty.
std::string_view trim_space(std::string_view text) {
    while (const auto n = space_at_front(text)) text.remove_prefix(n);
    while (const auto n = space_at_back(text)) text.remove_suffix(n);
    return text;
}

}  // namespace

// "+250" gives 250 and "0" gives 0. "2a", an empty text and a value past UINT64_MAX all fall back
// to 500; the check before each step stops the value from overflowing.
std::uint64_t parse_itv(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return kDefaultItv;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return kDefaultItv;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return kDefaultItv;
        value = value * 10 + digit;
    }
    return value;
}

util::Result<ClickHouseUri> read_clickhouse_uri(std::string_view text) {
    const std::string escaped = util::escape_for_url_parser(text);
    auto parsed = boost::urls::parse_uri(escaped);
    if (!parsed) return util::make_error("invalid ClickHouse URL: " + parsed.error().message());
    const boost::urls::url_view url = *parsed;
    if (url.scheme() != "http") return util::make_error("invalid ClickHouse URL: the scheme is not http");
    if (url.encoded_host().empty()) return util::make_error("invalid ClickHouse URL: empty host");
    // Only registered names are checked here; IP literals are left to the parser.
    if (url.host_type() == boost::urls::host_type::name && !util::valid_host_name(url.encoded_host())) {
        return util::make_error("invalid ClickHouse URL: invalid domain character");
    }
    // What follows the authority must be a path; "host:8123abc" is a bad port, not a host and a path.
    if (!url.encoded_path().empty() && !url.encoded_path().starts_with('/')) {
        return util::make_error("invalid ClickHouse URL: invalid port number");
    }
    std::string port(url.port());
    // Text longer than five digits is refused before stoul runs, so the conversion cannot
    // overflow; "65536" is refused by its value.
    if (port.size() > 5 || (!port.empty() && std::stoul(port) > 65535)) {
        return util::make_error("invalid ClickHouse URL: invalid port number");
    }
    // Leading zeros are dropped: "08123" becomes "8123", and "0080" becomes "80", which is then
    // cleared.
    if (!port.empty()) port = std::to_string(std::stoul(port));
    if (port == "80") port.clear();  // the scheme's default port is not written

    ClickHouseUri uri;
    std::optional<std::string> ttl;
    std::optional<std::string> itv;
    std::vector<std::pair<std::string, std::string>> kept;
    // The first occurrence of each option wins; a repeat is ignored. All other pairs are kept in
    // their order.
    for (const auto& param : url.params()) {
        const std::string key = util::utf8_lossy(param.key);
        std::string value = util::utf8_lossy(param.value);
        if (!is_option_key(key)) {
            kept.emplace_back(key, std::move(value));
            continue;
        }
        auto& slot = key == "cluster" ? uri.cluster : key == "ttl" ? ttl : itv;
        if (!slot) slot = std::move(value);
    }
    // The names and the retention go into the schema script, which is then cut
    // at ";": only an identifier or a number may enter it.
    if (ttl && !is_day_count(*ttl)) {
        return util::make_error("invalid ClickHouse URL: ttl " + util::debug_string(*ttl) +
                                " is not a number of days (decimal digits only)");
    }
    if (uri.cluster && !is_identifier(*uri.cluster)) {
        return util::make_error("invalid ClickHouse URL: cluster name " + util::debug_string(*uri.cluster) +
                                " is not an identifier (letters, digits and _, not starting with a digit)");
    }
    // "7" gives "7 DAY"; with no ttl the result is "30 DAY".
    uri.retention = std::string(ttl ? *ttl : kDefaultTtl) + " DAY";
    // An unreadable itv falls back to 500 instead of failing the URI.
    uri.itv = itv ? parse_itv(*itv) : kDefaultItv;

    // "//metrics" gives "metrics". "/a/b" keeps "a/b", which then fails the identifier check.
    std::string_view path = url.encoded_path();
    while (path.starts_with('/')) path.remove_prefix(1);
    uri.database = path.empty() ? std::string(kDefaultDatabase) : std::string(path);
    if (!is_identifier(uri.database)) {
        return util::make_error("invalid ClickHouse URL: database name " + util::debug_string(uri.database) +
                                " is not an identifier (letters, digits and _, not starting with a digit)");
    }
    // User and password keep their percent-encoding.
    uri.user = std::string(url.encoded_user());
    uri.password = std::string(url.encoded_password());

    std::string host(url.encoded_host());
    if (url.host_type() == boost::urls::host_type::name) {
        for (auto& c : host) c = ascii_lower(c);
    }
    uri.client_url = "http://" + host + (port.empty() ? "" : ":" + port) + "/";
    if (!kept.empty()) uri.client_url += "?" + serialise_query(join_clickhouse_options(kept));
    return uri;
}

std::string schema_script(const ClickHouseUri& uri) {
    const std::string_view schema = uri.cluster ? cluster_schema() : single_node_schema();
    struct Placeholder {
        std::string_view word;
        const std::string* value;
    };
    // With no cluster the "default" placeholder has a null value and is skipped, so that word
    // stays in the schema. At each position the first placeholder that matches wins.
    const Placeholder placeholders[] = {
        {"quorvex", &uri.database},
        {"default", uri.cluster ? &*uri.cluster : nullptr},
        {"30 DAY", &uri.retention},
    };
    std::string out;
    out.reserve(schema.size() + 256);
    std::size_t i = 0;
    // After a replacement, scanning resumes past the matched word in the schema, and inserted text
    // is never scanned again.
    while (i < schema.size()) {
        bool replaced = false;
        for (const auto& placeholder : placeholders) {
            if (placeholder.value && schema.substr(i).starts_with(placeholder.word)) {
                out.append(*placeholder.value);
                i += placeholder.word.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(schema[i++]);
    }
    return out;
}

// "a; ;b" gives ["a", "b"]; text after the last ";" counts as a statement when it is not blank.
std::vector<std::string> schema_statements(std::string_view script) {
    std::vector<std::string> statements;
    while (true) {
        const auto semicolon = script.find(';');
        const auto piece = trim_space(script.substr(0, semicolon));
        if (!piece.empty()) statements.emplace_back(piece);
        if (semicolon == std::string_view::npos) break;
        script.remove_prefix(semicolon + 1);
    }
    return statements;
}

asio::awaitable<void> run_schema(const ClickHouseClient& client, const std::vector<std::string>& statements) {
    for (const auto& statement : statements) {
        logger().debug("Executing: {}", statement);
        if (auto done = co_await client.execute(statement)) {
            logger().debug("Executed successfully");
        } else {
            logger().error("Failed to execute: {}", done.error().message);
        }
    }
}

// One timer is made here and reused for every pause between probes.
asio::awaitable<void> wait_until_ready(const ClickHouseClient& client) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
        auto answered = co_await client.execute("select 0");
        if (answered) co_return;
        logger().debug("Waiting for ClickHouse to be ready: {}", answered.error().message);
        pause.expires_after(kReadinessPause);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<util::Result<void>> clickhouse_init(std::string url) {
    auto read = read_clickhouse_uri(url);
    // A URI error returns before any connection is tried.
    if (!read) co_return std::move(read).error();
    const ClickHouseUri& uri = *read;

    logger().info("Connecting to ClickHouse at {} with cluster {} and db {}",
                   util::mask_uri_credentials(uri.client_url),
                   uri.cluster ? "Some(" + util::debug_string(*uri.cluster) + ")" : std::string("None"), uri.database);

    const auto executor = co_await asio::this_coro::executor;
    auto client = std::make_unique<ClickHouseClient>(executor);
    // A client URL that the client refuses ends the start-up with that error.
    if (auto set = client->set_url(uri.client_url); !set) co_return set;
    client->set_user(uri.user);
    client->set_password(uri.password);

    // Blocks without a timeout until the server answers.
    co_await wait_until_ready(*client);
    co_await run_schema(*client, schema_statements(schema_script(uri)));

    // Set only after the schema has run, so the schema statements run before the client has a
    // database set.
    client->set_database(uri.database);
    const ClickHouseClient* expected = nullptr;
    // Only the first store's client is kept; it lives until the process ends.
    if (published_client.compare_exchange_strong(expected, client.get(), std::memory_order_acq_rel)) {
        client.release();
    }

    // Starts for every successful init, whether or not this client was the one published.
    start_write_buffer_timer(executor, uri.itv);
    logger().info("ClickHouse initialized successfully");
    co_return util::Result<void>{};
}

const ClickHouseClient* clickhouse_client() { return published_client.load(std::memory_order_acquire); }

// Clears the pointer and returns ownership to the caller; the result is null when nothing was
// published.
std::unique_ptr<const ClickHouseClient> take_clickhouse_client_for_tests() {
    return std::unique_ptr<const ClickHouseClient>(published_client.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace quorvex::db
