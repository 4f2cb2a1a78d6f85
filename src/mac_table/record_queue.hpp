#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "redis/ops.hpp"
#include "util/doorbell.hpp"

// The connection records of many connections, written together: what the
// connections hand in while a batch is on its way goes out as the next one,
// one HSET of every device in the order handed in (repeats kept, so the last
// of a device stays), one batch in flight at a time. A busy gateway's records
// then cost Redis one command per batch instead of one per report.
namespace quorvex::mac_table {

// Where a connection learns how many of its hand-ins are still unanswered;
// rung on the connection's strand at every answer.
struct RecordsAnswered {
    explicit RecordsAnswered(boost::asio::any_io_executor strand) : done(std::move(strand)) {}
    util::Doorbell done;
    // Counted up by the connection before it hands in, down before the ring.
    std::atomic<int> unanswered{0};
};

class RecordQueue : public std::enable_shared_from_this<RecordQueue> {
public:
    // The batches are sent from tasks on `executor`.
    RecordQueue(redis::Store store, boost::asio::any_io_executor executor);

    // Queues `macs` as seen on `protocol` at `addr` now; `answered` is counted
    // down and rung once their batch was answered, whether or not Redis took it
    // (a lost record is made again by the device's next located report). The
    // caller counts `answered->unanswered` up first. An empty list is answered
    // at once.
    void submit(std::vector<std::uint64_t> macs, std::uint8_t protocol, std::string addr,
                std::shared_ptr<RecordsAnswered> answered);

    // The largest number of records one batch carries; more wait for the next.
    static constexpr std::size_t kMaxRecordsPerBatch = 4096;

private:
    struct Entry {
        std::vector<std::uint64_t> macs;
        std::uint8_t protocol = 0;
        std::string addr;
        std::int64_t timestamp_ms = 0;
        std::shared_ptr<RecordsAnswered> answered;
    };
    static boost::asio::awaitable<void> flush(std::shared_ptr<RecordQueue> self);

    redis::Store store_;
    boost::asio::any_io_executor executor_;
    std::mutex mutex_;
    std::vector<Entry> queued_;
    bool flushing_ = false;
};

}  // namespace quorvex::mac_table
