/*
 * Batches the connection records handed in by many connections into one HSET per round. submit
 * queues an entry under the mutex and spawns flush only when none is running. flush takes whole
 * entries up to the limit, sends them, answers each entry, and loops until it finds the queue
 * empty.
 */
#include "mac_table/record_queue.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mac_table/mac_connection.hpp"
#include "mac_table/mac_connections.hpp"

namespace quorvex::mac_table {

namespace asio = boost::asio;

RecordQueue::RecordQueue(redis::Store store, asio::any_io_executor executor)
    : store_(store), executor_(std::move(executor)) {}

void RecordQueue::submit(std::vector<std::uint64_t> macs, std::uint8_t protocol, std::string addr,
                         std::shared_ptr<RecordsAnswered> answered) {
    // There is nothing to queue, but the caller counted this hand-in up, so it is counted down and
    // rung at once.
    if (macs.empty()) {
        answered->unanswered.fetch_sub(1);
        answered->done.ring();
        return;
    }
    Entry entry{std::move(macs), protocol, std::move(addr), record_time_now(), std::move(answered)};
    bool start = false;
    {
        std::lock_guard hold(mutex_);
        queued_.push_back(std::move(entry));
        // Testing and setting flushing_ under the lock lets only one submit start a flush. flush
        // clears the flag under the same lock, and only after finding the queue empty, so no
        // queued entry is left without a running flush.
        start = !flushing_;
        flushing_ = true;
    }
    if (start) asio::co_spawn(executor_, flush(shared_from_this()), asio::detached);
}

asio::awaitable<void> RecordQueue::flush(std::shared_ptr<RecordQueue> self) {
    const std::string key = redis::namespaced(self->store_.ns, kMacConnectionsKey);
    std::vector<Entry> batch;
    for (;;) {
        batch.clear();
        {
            std::lock_guard hold(self->mutex_);
            if (self->queued_.empty()) {
                self->flushing_ = false;
                co_return;
            }
            // Whole entries only, so that an entry's answer covers all of it.
            std::size_t records = 0, taken = 0;
            // The first entry is always taken, so an entry larger than kMaxRecordsPerBatch still
            // goes out alone. For example, entries of 3000, 1000 and 200 records take the first
            // two (4000), since adding the third would make 4200, above 4096.
            while (taken < self->queued_.size() &&
                   (taken == 0 || records + self->queued_[taken].macs.size() <= kMaxRecordsPerBatch)) {
                records += self->queued_[taken].macs.size();
                ++taken;
            }
            std::move(self->queued_.begin(), self->queued_.begin() + static_cast<std::ptrdiff_t>(taken),
                      std::back_inserter(batch));
            self->queued_.erase(self->queued_.begin(), self->queued_.begin() + static_cast<std::ptrdiff_t>(taken));
        }

        redis::Command command{"HSET", key};
        for (const Entry& entry : batch) {
            for (const std::uint64_t mac : entry.macs) {
                auto text = serialize_mac_connection(MacConnection{mac, entry.protocol, entry.addr, entry.timestamp_ms});
                // A record that fails to serialise is left out of the command, but its entry is
                // still answered below.
                if (!text) continue;
                command.push_back(std::to_string(mac));
                command.push_back(std::move(*text));
            }
        }
        // A failed batch costs only its records: each device is recorded again
        // with its next located report.
        if (command.size() > 2) {
            auto connection = co_await self->store_.pool.shared();
            if (connection) {
                auto sent = connection->execute(std::move(command));
                (void)co_await std::move(sent);
            }
        }
        for (Entry& entry : batch) {
            entry.answered->unanswered.fetch_sub(1);
            entry.answered->done.ring();
        }
    }
}

}  // namespace quorvex::mac_table
