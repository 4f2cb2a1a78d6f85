// Settings snapshots: empty until the first store, a reader keeps the table it
// loaded across a replacement, and readers racing a run of replacements each
// see one whole table and never an older one than they saw before. Under the
// sanitizers a handle read torn from its table shows as a use after free or a
// race.
#include "util/snapshot.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvex::util {
namespace {

// The settings tables are globals read from the first report on: a snapshot
// that needed a dynamic initializer would be read before it ran in some orders
// of start-up. This fails to compile if it does.
constinit Snapshot<std::vector<int>> constant_initialized;

// The table stored n-th: its length and every element tell n, so any mix of
// two tables shows.
std::vector<int> table_of(int n) { return std::vector<int>(static_cast<std::size_t>(n % 16 + 1), n); }

bool whole(const std::vector<int>& table) {
    if (table.empty()) return true;  // none stored yet
    if (table.size() != static_cast<std::size_t>(table.front() % 16 + 1)) return false;
    for (const int value : table) {
        if (value != table.front()) return false;
    }
    return true;
}

int stored_as(const std::vector<int>& table) { return table.empty() ? 0 : table.front(); }

TEST(Snapshot, IsEmptyUntilStoredAndAReaderKeepsTheTableItLoaded) {
    EXPECT_TRUE(constant_initialized.load()->empty());

    Snapshot<std::vector<int>> snapshot;
    const auto before = snapshot.load();
    ASSERT_NE(before, nullptr);
    EXPECT_TRUE(before->empty());

    snapshot.store(table_of(3));
    const auto held = snapshot.load();
    snapshot.store(table_of(5));
    EXPECT_EQ(*held, table_of(3));
    EXPECT_EQ(*snapshot.load(), table_of(5));
    EXPECT_EQ(held.use_count(), 1) << "the replaced table is the reader's alone";
}

TEST(Snapshot, ReadersRacingReplacementsSeeWholeTablesInTheOrderStored) {
    constexpr int kStores = 20'000;
    constexpr int kReaders = 3;
    Snapshot<std::vector<int>> snapshot;
    std::atomic<int> readers_started{0};
    std::atomic<bool> done{false};
    std::vector<int> torn(kReaders, 0);
    std::vector<int> backwards(kReaders, 0);
    std::vector<int> loads(kReaders, 0);

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            readers_started.fetch_add(1);
            int last = 0;
            // One more load after the last store, so that each reader races
            // the writer or, on a slow machine, at least reads its last table.
            for (bool last_round = false; !last_round;) {
                last_round = done.load();
                const auto table = snapshot.load();
                ++loads[r];
                if (!whole(*table)) ++torn[r];
                if (stored_as(*table) < last) ++backwards[r];
                last = stored_as(*table);
            }
        });
    }
    while (readers_started.load() < kReaders) std::this_thread::yield();
    for (int n = 1; n <= kStores; ++n) snapshot.store(table_of(n));
    done.store(true);
    for (auto& reader : readers) reader.join();

    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(torn[r], 0) << "reader " << r;
        EXPECT_EQ(backwards[r], 0) << "reader " << r;
        EXPECT_GT(loads[r], 0) << "reader " << r;
    }
    EXPECT_EQ(*snapshot.load(), table_of(kStores));
}

}  // namespace
}  // namespace quorvex::util
