// One flush cycle of a row buffer against a store that fails where told to:
// what is written, what is logged, and that a taken batch never comes back.
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sinks.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"

namespace quorvex::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace asio = boost::asio;

struct FakeStore {
    std::optional<std::string> refuse_open;
    std::set<std::uint64_t> refuse_macs;
    std::optional<std::string> refuse_end;
    std::function<void()> while_writing;

    mutable std::vector<std::string> opened;
    mutable std::vector<HeightDatumValue> written;
    mutable int ended = 0;

    struct Insert {
        const FakeStore* store;
        asio::awaitable<util::Result<void>> write(const HeightDatumValue& row) {
            if (store->while_writing) store->while_writing();
            if (store->refuse_macs.count(row.mac)) co_return util::Error{"row " + std::to_string(row.mac) + " refused"};
            store->written.push_back(row);
            co_return util::Result<void>{};
        }
        asio::awaitable<util::Result<void>> end() {
            ++store->ended;
            if (store->refuse_end) co_return util::Error{*store->refuse_end};
            co_return util::Result<void>{};
        }
    };

    template <class Row>
    asio::awaitable<util::Result<Insert>> insert(std::string_view table) const {
        opened.emplace_back(table);
        if (refuse_open) co_return util::Error{*refuse_open};
        co_return Insert{this};
    }
};

std::vector<std::uint64_t> macs(const std::vector<HeightDatumValue>& rows) {
    std::vector<std::uint64_t> out;
    for (const auto& row : rows) out.push_back(row.mac);
    return out;
}

void fill(RowBuffer<HeightDatumValue>& buffer, std::initializer_list<std::uint64_t> row_macs) {
    for (auto mac : row_macs) buffer.push(HeightDatumValue{mac, 1000 + static_cast<std::int64_t>(mac), 1.5f});
}

void flush(RowBuffer<HeightDatumValue>& buffer, const FakeStore& store) {
    test::run_async(flush_rows(buffer, store, kHeightDatumValuesFlush));
}

TEST(FlushCycle, WritesTheWholeBufferInOrderAsOneInsert) {
    test::LogLines log({"quorvex::db::structs"});
    RowBuffer<HeightDatumValue> buffer;
    FakeStore store;
    fill(buffer, {3, 1, 2});
    flush(buffer, store);
    EXPECT_THAT(store.opened, ElementsAre("height_datums"));
    EXPECT_THAT(macs(store.written), ElementsAre(3, 1, 2));
    EXPECT_EQ(store.ended, 1);
    EXPECT_THAT(log.lines(), ElementsAre("info quorvex::db::structs: Inserted height datum values: 3 rows"));
    EXPECT_THAT(buffer.take(), IsEmpty());
}

TEST(FlushCycle, AnEmptyBufferOpensNoInsertAndLogsNothing) {
    test::LogLines log({"quorvex::db::structs"});
    RowBuffer<HeightDatumValue> buffer;
    FakeStore store;
    flush(buffer, store);
    EXPECT_THAT(store.opened, IsEmpty());
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(FlushCycle, ARefusedRowIsLostAndTheRestIsWritten) {
    test::LogLines log({"quorvex::db::structs"});
    RowBuffer<HeightDatumValue> buffer;
    FakeStore store;
    store.refuse_macs = {2};
    fill(buffer, {1, 2, 3});
    flush(buffer, store);
    EXPECT_THAT(macs(store.written), ElementsAre(1, 3));
    EXPECT_EQ(store.ended, 1);
    EXPECT_THAT(log.lines(),
                ElementsAre("error quorvex::db::structs: Failed to write height datum value: row 2 refused",
                            "info quorvex::db::structs: Inserted height datum values: 2 rows"));
}

TEST(FlushCycle, AFailedBatchIsDroppedNotRetried) {
    const struct {
        const char* what;
        std::optional<std::string> refuse_open;
        std::optional<std::string> refuse_end;
        const char* line;
    } cases[] = {
        {"insert cannot be opened", "connect 127.0.0.1:1: Connection refused", std::nullopt,
         "error quorvex::db::structs: Failed to create height datum values inserter: connect 127.0.0.1:1: "
         "Connection refused"},
        {"insert fails at its end", std::nullopt, "Code: 60. DB::Exception: Unknown table",
         "error quorvex::db::structs: Failed to end height datum values insert: Code: 60. DB::Exception: Unknown "
         "table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogLines log({"quorvex::db::structs"});
        RowBuffer<HeightDatumValue> buffer;
        // Value-initialised: GCC 12 under the sanitizers otherwise takes the
        // refusals, assigned just below, for uninitialised strings.
        FakeStore store{};
        store.refuse_open = c.refuse_open;
        store.refuse_end = c.refuse_end;
        fill(buffer, {1, 2});
        flush(buffer, store);
        EXPECT_THAT(log.lines(), ElementsAre(c.line));

        // The next cycle sees only what came after.
        store.refuse_open.reset();
        store.refuse_end.reset();
        store.written.clear();
        fill(buffer, {7});
        flush(buffer, store);
        EXPECT_THAT(macs(store.written), ElementsAre(7));
    }
}

TEST(FlushCycle, RowsAppendedDuringAnInsertWaitForTheNextCycle) {
    RowBuffer<HeightDatumValue> buffer;
    FakeStore store;
    std::uint64_t next = 100;
    store.while_writing = [&] { fill(buffer, {next++}); };
    fill(buffer, {1, 2});
    flush(buffer, store);
    EXPECT_THAT(macs(store.written), ElementsAre(1, 2));

    store.while_writing = nullptr;
    store.written.clear();
    flush(buffer, store);
    EXPECT_THAT(macs(store.written), ElementsAre(100, 101));
}

TEST(FlushCycle, IntervalsBeyondTheClockWaitInsteadOfWrapping) {
    EXPECT_EQ(flush_interval(0).count(), 0);
    EXPECT_EQ(flush_interval(500).count(), 500);
    EXPECT_GT(flush_interval(18446744073709551615u).count(), 0);
    EXPECT_GT(flush_interval(std::uint64_t{1} << 63).count(), std::int64_t{1} << 39);
}

}  // namespace
}  // namespace quorvex::db
