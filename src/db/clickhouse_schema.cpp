/*
 * Holds two fixed SQL scripts for the history store and returns them as views of static literals.
 * The single-node script creates the database and three MergeTree tables, each partitioned by
 * month, ordered by its key and kept for 30 days by TTL. The cluster script creates each table on
 * every node of the cluster as a ReplicatedMergeTree shard table. It also creates a Distributed
 * table under the plain name that spreads rows over the shards by rand().
 */
#include "db/clickhouse_schema.hpp"

namespace quorvex::db {

namespace {

// The schema scripts, byte for byte as the history store has always been
// created (the comments included: they travel with their statements).
constexpr std::string_view kSingleNodeSchema = R"sql(-- 创建数据库（可选）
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

// Each table is split in two here. A _shard table stores the rows under a replication path built
// from the {shard} and {replica} macros that each server fills in. A Distributed table with the
// plain name and the same columns is the one that inserts and selects go through.
constexpr std::string_view kClusterSchema = R"sql(-- 创建数据库（可选）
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

}  // namespace

// Both views point into constexpr literals and stay valid for the whole program. Each script holds
// several semicolon-separated statements with comments between them. ts is divided by 1000 before
// toDateTime for both partitioning and TTL, so the tables treat it as milliseconds.
std::string_view single_node_schema() { return kSingleNodeSchema; }
std::string_view cluster_schema() { return kClusterSchema; }

}  // namespace quorvex::db
