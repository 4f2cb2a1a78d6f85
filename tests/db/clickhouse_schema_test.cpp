// What the URI of a ClickHouse store says, and the schema scripts it gets.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/clickhouse.hpp"

namespace quorvex::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The scripts as the history store has always been created, kept here apart
// from the code so that an edit of either shows.
constexpr std::string_view kExpectedSingleNode = R"sql(-- 创建数据库（可选）
CREATE DATABASE IF NOT EXISTS quorvex;

-- 日志表
-- 原始数据表
CREATE TABLE IF NOT EXISTS quorvex.raw_bin_data (
    dt          DateTime64(3, 'UTC'),
    tag         String,
    data        Array(UInt8)   -- 原始二进制数组
)
ENGINE = MergeTree
PARTITION BY toYYYYMM(dt)
ORDER BY (tag, dt)
TTL toDateTime(dt) + INTERVAL 30 DAY;

-- 位置信息表
-- 原始数据表
CREATE TABLE IF NOT EXISTS quorvex.position_data
(
    mac         UInt64,
    ts          Int64,
    located_by  UInt8,
    reliability UInt8,
    sos         UInt8,
    battery     UInt8,
    area        UInt16,
    fence        UInt16,
    latitude    Float64,
    longitude   Float64,
    height      Float32,
    speed       Float32,
    custom_data Array(Float32)
)
ENGINE = MergeTree
PARTITION BY toYYYYMM(toDateTime(ts / 1000))
ORDER BY (mac, ts)
TTL toDateTime(ts / 1000) + INTERVAL 30 DAY;

-- 高度信息表
-- 原始数据表
CREATE TABLE IF NOT EXISTS quorvex.height_datums
(
    mac         UInt64,
    ts          Int64,
    height      Float32,
)
ENGINE = MergeTree
PARTITION BY toYYYYMM(toDateTime(ts / 1000))
ORDER BY (mac, ts)
TTL toDateTime(ts / 1000) + INTERVAL 30 DAY;
)sql";

// The cluster script replaces each table with a ReplicatedMergeTree table under a "_shard" name
// plus a Distributed table under the plain name that spreads rows with rand(). Every statement
// carries ON CLUSTER default, and the replication path repeats the database and shard table names.
constexpr std::string_view kExpectedCluster = R"sql(-- 创建数据库（可选）
CREATE DATABASE IF NOT EXISTS quorvex ON CLUSTER default;

-- 日志表
-- 原始数据表
CREATE TABLE IF NOT EXISTS quorvex.raw_bin_data_shard ON CLUSTER default (
    dt          DateTime64(3, 'UTC'),
    tag         String,
    data        Array(UInt8)   -- 原始二进制数组
)
ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/quorvex/raw_bin_data_shard', '{replica}')
PARTITION BY toYYYYMM(dt)
ORDER BY (tag, dt)
TTL toDateTime(dt) + INTERVAL 30 DAY;

-- 分布式表
CREATE TABLE IF NOT EXISTS quorvex.raw_bin_data ON CLUSTER default
(
    dt          DateTime64(3, 'UTC'),
    tag         String,
    data        Array(UInt8)
) ENGINE = Distributed('default', 'quorvex', 'raw_bin_data_shard', rand());


-- 位置信息表
-- 原始数据表
CREATE TABLE IF NOT EXISTS quorvex.position_data_shard ON CLUSTER default
(
    mac         UInt64,
    ts          Int64,
    located_by  UInt8,
    reliability UInt8,
    sos         UInt8,
    battery     UInt8,
    area        UInt16,
    fence        UInt16,
    latitude    Float64,
    longitude   Float64,
    height      Float32,
    speed       Float32,
    custom_data Array(Float32)
)
ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/quorvex/position_data_shard', '{replica}')
PARTITION BY toYYYYMM(toDateTime(ts / 1000))
ORDER BY (mac, ts)
TTL toDateTime(ts / 1000) + INTERVAL 30 DAY;

-- 分布式表
CREATE TABLE IF NOT EXISTS quorvex.position_data ON CLUSTER default
(
    mac         UInt64,
    ts          Int64,
    located_by  UInt8,
    reliability UInt8,
    sos         UInt8,
    battery     UInt8,
    area        UInt16,
    fence        UInt16,
    latitude    Float64,
    longitude   Float64,
    height      Float32,
    speed       Float32,
    custom_data Array(Float32)
)
ENGINE = Distributed('default', 'quorvex', 'position_data_shard', rand());


-- 高度信息表
-- 原始数据表
CREATE TABLE IF NOT EXISTS quorvex.height_datums_shard ON CLUSTER default
(
    mac         UInt64,
    ts          Int64,
    height      Float32,
)
ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/quorvex/height_datums_shard', '{replica}')
PARTITION BY toYYYYMM(toDateTime(ts / 1000))
ORDER BY (mac, ts)
TTL toDateTime(ts / 1000) + INTERVAL 30 DAY;

-- 分布式表
CREATE TABLE IF NOT EXISTS quorvex.height_datums ON CLUSTER default
(
    mac         UInt64,
    ts          Int64,
    height      Float32,
)
ENGINE = Distributed('default', 'quorvex', 'height_datums_shard', rand());
)sql";

// The scripts are compared whole, so any changed character, white space included, fails here. The
// size checks catch the same change a second time, by length.
TEST(ClickHouseSchema, ScriptsAreByteForByteTheStoreOwn) {
    EXPECT_EQ(single_node_schema(), kExpectedSingleNode);
    EXPECT_EQ(cluster_schema(), kExpectedCluster);
    EXPECT_EQ(single_node_schema().size(), 1206u);
    EXPECT_EQ(cluster_schema().size(), 2516u);
}

TEST(ClickHouseSchema, StatementsAreCutAtSemicolonsAndTrimmed) {
    const auto single = schema_statements(single_node_schema());
    // The single-node script has one CREATE DATABASE and three CREATE TABLE statements. Cutting at
    // ";" leaves an empty tail after the last one, and that tail is dropped.
    ASSERT_EQ(single.size(), 4u);
    // Comment lines travel with the statement they stand before.
    EXPECT_EQ(single[0], "-- 创建数据库（可选）\nCREATE DATABASE IF NOT EXISTS quorvex");
    // The trailing ";" is removed and the leading comment lines stay at the start of their
    // statement.
    EXPECT_THAT(single[1], StartsWith("-- 日志表\n-- 原始数据表\nCREATE TABLE IF NOT EXISTS quorvex.raw_bin_data ("));
    EXPECT_THAT(single[3], StartsWith("-- 高度信息表"));
    EXPECT_THAT(single[3], testing::EndsWith("TTL toDateTime(ts / 1000) + INTERVAL 30 DAY"));
    // The cluster script gives seven statements: the database, then a shard table and a
    // distributed table for each of the three tables.
    EXPECT_EQ(schema_statements(cluster_schema()).size(), 7u);

    // Unicode white space goes as well; empty pieces are not statements.
    EXPECT_THAT(schema_statements("\u3000 select 1\u00a0\n;;\n\t;\u2003select 2;\n"),
                ElementsAre("select 1", "select 2"));
}

// Throws the parser's message for a refused URL, so the test fails with it. It is used only where
// the URL must be accepted.
ClickHouseUri uri_of(std::string_view url) {
    auto uri = read_clickhouse_uri(url);
    if (!uri) throw std::runtime_error(uri.error().message);
    return *uri;
}

TEST(ClickHouseSchema, NamesGoInInOnePass) {
    // Both the database "hist" and the ttl of 90 are substituted into the single-node script.
    auto uri = uri_of("http://h/hist?ttl=90");
    const auto single = schema_script(uri);
    // No "quorvex" remains anywhere, so every table name has taken the URL's database.
    EXPECT_EQ(single.find("quorvex"), std::string::npos);
    EXPECT_THAT(single, HasSubstr("CREATE TABLE IF NOT EXISTS hist.position_data\n"));
    // Each search restarts one character past the last hit, so every occurrence is counted once.
    std::size_t clauses = 0;
    for (auto at = single.find("INTERVAL 90 DAY"); at != std::string::npos;
         at = single.find("INTERVAL 90 DAY", at + 1)) {
        ++clauses;
    }
    EXPECT_EQ(clauses, 3u);
    EXPECT_EQ(single.find("30 DAY"), std::string::npos);

    // A database named after the cluster's placeholder stays the database:
    // history is never written outside the client's database.
    auto clustered = uri_of("http://h/default_hist?cluster=c1");
    // The database "default_hist" begins with the script's placeholder cluster name "default".
    // Substituting both names in one pass keeps cluster c1 from also rewriting the database into
    // "c1_hist".
    const auto script = schema_script(clustered);
    EXPECT_THAT(script, HasSubstr("CREATE DATABASE IF NOT EXISTS default_hist ON CLUSTER c1;"));
    EXPECT_THAT(script, HasSubstr("CREATE TABLE IF NOT EXISTS default_hist.raw_bin_data_shard ON CLUSTER c1 ("));
    EXPECT_THAT(script, HasSubstr("ReplicatedMergeTree('/clickhouse/tables/{shard}/default_hist/raw_bin_data_shard'"));
    EXPECT_THAT(script, HasSubstr("ENGINE = Distributed('c1', 'default_hist', 'position_data_shard', rand());"));
    // No "c1_hist" appears anywhere, confirming that the database name was left whole.
    EXPECT_EQ(script.find("c1_hist"), std::string::npos);
}

TEST(ClickHouseUri, SettlesDatabaseCredentialsAndClientUrl) {
    const struct {
        const char* url;
        const char* client_url;
        const char* database;
        const char* user;
        const char* password;
    } cases[] = {
        {"http://127.0.0.1:8123", "http://127.0.0.1:8123/", "quorvex", "", ""},
        {"http://127.0.0.1:8123///", "http://127.0.0.1:8123/", "quorvex", "", ""},
        {"http://h:8123/hist", "http://h:8123/", "hist", "", ""},
        {"http://h:8123//hist", "http://h:8123/", "hist", "", ""},
        {"http://reader@h/hist", "http://h/", "hist", "reader", ""},
        // Credentials stay as the URI writes them, escapes and all, and leave the URL.
        {"http://us%41er:p%40ss@h:9000/hist", "http://h:9000/", "hist", "us%41er", "p%40ss"},
        {"http://:secret@h/", "http://h/", "quorvex", "", "secret"},
        // The default port is not written; host names are in lower case.
        {"http://Click.House:80/x", "http://click.house/", "x", "", ""},
        {"http://[::1]:8123/x", "http://[::1]:8123/", "x", "", ""},
        // Only cluster, ttl and itv leave the query; the rest stays, as decoded.
        {"http://h/?cluster=c&ttl=7&itv=9", "http://h/", "quorvex", "", ""},
        {"http://h/?a=1&itv=9&b=x+y&c=%26&ttl=1", "http://h/?a=1&b=x%20y&c=&", "quorvex", "", ""},
        // A second option pair counts for nothing but leaves the URL as well.
        {"http://h/?ttl=1&ttl=2&keep", "http://h/?keep=", "quorvex", "", ""},
        // What a browser-style parser takes raw is held escaped, and reads back decoded.
        {"http://h/_db2?x=a\"b<c>&y={1}", "http://h/?x=a%22b%3Cc%3E&y={1}", "_db2", "", ""},
        // Another "clickhouse://" in the query was rewritten too before it came here.
        {"http://h/?next=http://other", "http://h/?next=http://other", "quorvex", "", ""},
    };
    // client_url keeps only the scheme, host, a non-default port and the query pairs that are not
    // options. The database comes from the single path segment, or is "quorvex" when the path is
    // empty, and repeated slashes count as one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto uri = uri_of(c.url);
        EXPECT_EQ(uri.client_url, c.client_url);
        EXPECT_EQ(uri.database, c.database);
        EXPECT_EQ(uri.user, c.user);
        EXPECT_EQ(uri.password, c.password);
    }
}

// "TTL" in upper case is not an option key, so it stays in client_url. The first "ttl", the first
// "cluster" and "itv" decoded to "+250" are used, and the later duplicates are dropped from the
// URL.
TEST(ClickHouseUri, OptionsTakeTheFirstPairWithTheirExactKey) {
    auto uri = uri_of("http://h/?TTL=5&ttl=60&ttl=70&cluster=main&cluster=other&itv=%2B250");
    // Retention is the day count followed by " DAY", ready to be placed into each TTL clause.
    EXPECT_EQ(uri.retention, "60 DAY");
    EXPECT_EQ(uri.cluster, std::optional<std::string>("main"));
    EXPECT_EQ(uri.itv, 250u);
    EXPECT_EQ(uri.client_url, "http://h/?TTL=5");

    // In a query "+" reads as a blank, so this one is " 250".
    EXPECT_EQ(uri_of("http://h/?itv=+250").itv, 500u);

    // With no options, retention is "30 DAY", no cluster is set and itv is 500.
    auto defaults = uri_of("http://h/");
    EXPECT_EQ(defaults.retention, "30 DAY");
    EXPECT_EQ(defaults.cluster, std::nullopt);
    EXPECT_EQ(defaults.itv, 500u);
}

TEST(ClickHouseUri, FlushIntervalIsAnUnsignedDecimalOr500) {
    const struct {
        const char* text;
        std::uint64_t itv;
    } cases[] = {
        {"250", 250},
        {"+250", 250},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 500},
        {"250 ", 500},
        {" 250", 500},
        {"-1", 500},
        {"abc", 500},
        {"", 500},
        {"+", 500},
        {"++1", 500},
        {"1e3", 500},
    };
    // parse_itv accepts digits with at most one leading "+" and a value that fits in 64 bits.
    // Anything else gives 500, including 18446744073709551616, which is one past the largest
    // value, and any surrounding blank.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_itv(c.text), c.itv);
    }
}

// The names and the retention are put into the schema script, which is cut
// at ";": anything but an identifier or a day count is refused.
TEST(ClickHouseUri, NamesAndRetentionThatCouldChangeTheSchemaAreRefused) {
    // Names must look like identifiers (letters, digits and "_", not starting with a digit, not
    // empty) and ttl must be plain digits. A path is reported in its escaped form, a query value
    // as decoded, so "+7" shows as " 7".
    const struct {
        const char* url;
        const char* reason;
    } refused[] = {
        {"http://h:8123/hist/", "database name \"hist/\""},
        {"http://h:8123/a/b", "database name \"a/b\""},
        {"http://h/数 据", "database name \"%E6%95%B0%20%E6%8D%AE\""},
        {"http://h/x;DROP%20DATABASE%20y", "database name"},
        {"http://h/1hist", "database name \"1hist\""},
        {"http://h/hist?cluster=", "cluster name \"\""},
        {"http://h/hist?cluster=c1;DROP%20TABLE%20t", "cluster name \"c1;DROP TABLE t\""},
        {"http://h/hist?cluster=c-1", "cluster name \"c-1\""},
        {"http://h/hist?cluster=c1')", "cluster name"},
        {"http://h/hist?ttl=30%20DAY;%20DROP%20TABLE%20x", "ttl \"30 DAY; DROP TABLE x\""},
        {"http://h/hist?ttl=", "ttl \"\""},
        {"http://h/hist?ttl=-1", "ttl \"-1\""},
        {"http://h/hist?ttl=1e3", "ttl \"1e3\""},
        {"http://h/hist?ttl=+7", "ttl \" 7\""},
        {"http://h/hist?ttl=1234567890", "ttl \"1234567890\""},
    };
    // Each refusal comes back as an error, never a partly filled URI. Its message begins with the
    // common prefix and quotes the offending part.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.url);
        auto uri = read_clickhouse_uri(c.url);
        ASSERT_FALSE(uri);
        EXPECT_THAT(uri.error().message, StartsWith("invalid ClickHouse URL: "));
        EXPECT_THAT(uri.error().message, HasSubstr(c.reason));
    }
    // Mixed case and underscores pass and are kept as written, and a ttl of 0 is accepted as "0
    // DAY".
    auto accepted = uri_of("http://h/_Hist_2?cluster=Main_1&ttl=365");
    EXPECT_EQ(accepted.database, "_Hist_2");
    EXPECT_EQ(accepted.cluster, std::optional<std::string>("Main_1"));
    EXPECT_EQ(accepted.retention, "365 DAY");
    EXPECT_EQ(uri_of("http://h/?ttl=0").retention, "0 DAY");
}

// Refused here are an empty host, ports above 65535 or with trailing letters, a blank, escaped or
// non-ASCII character in the host, an empty URL after the scheme, and two "@" signs.
TEST(ClickHouseUri, UrlsThatDoNotParseAreRefused) {
    for (const char* url : {"http://:8123/", "http://h:99999/", "http://h:8123abc/", "http://exa mple/", "http://",
                            "http://h:65536", "http://ex%3Cample/", "http://例子.com/", "http://a@b@c/"}) {
        SCOPED_TRACE(url);
        auto uri = read_clickhouse_uri(url);
        ASSERT_FALSE(uri);
        EXPECT_THAT(uri.error().message, StartsWith("invalid ClickHouse URL: "));
    }
    // 65535 is still a valid port, and an empty port after ":" is accepted.
    EXPECT_TRUE(read_clickhouse_uri("http://h:65535"));
    EXPECT_TRUE(read_clickhouse_uri("http://h:/"));
}

}  // namespace
}  // namespace quorvex::db
