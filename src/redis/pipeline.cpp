/*
 * Sends a batch of commands and gives back one result per command, in input order. On a single
 * server the batch goes out as one pipeline. On a cluster the commands are grouped by the slot
 * command_slot gives them, and each group runs through run_group as a pipeline of its own. The
 * groups are awaited together in one parallel group, and spread writes each group's replies, or
 * its error, back to the input indices recorded in members.
 */
#include "redis/pipeline.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis/client/slot.hpp"

namespace quorvex::redis {

namespace asio = boost::asio;

namespace {

// What one slot's pipeline gave; default-constructible for the parallel group.
struct GroupOutcome {
    // Replies in the order the group's commands were sent; left empty when error is set.
    std::vector<Reply> replies;
    std::optional<util::Error> error;
};

// A failed pipeline result is stored in error rather than passed on, so the caller gets a
// GroupOutcome in both cases.
asio::awaitable<GroupOutcome> run_group(RedisConnection connection, std::vector<Command> commands) {
    auto sent = connection.execute_all(std::move(commands));
    auto replies = co_await std::move(sent);
    GroupOutcome outcome;
    if (replies) {
        outcome.replies = std::move(*replies);
    } else {
        outcome.error = std::move(replies).error();
    }
    co_return outcome;
}

// Writes one group's outcome into out at the input indices in members: the k-th reply goes to
// members[k], and a group error is copied to every member. A member with no reply left is marked
// short: members {0,3,5} with two replies fill 0 and 3 and mark 5.
void spread(GroupOutcome outcome, const std::vector<std::size_t>& members, std::vector<util::Result<Reply>>& out) {
    for (std::size_t k = 0; k < members.size(); ++k) {
        if (outcome.error) {
            out[members[k]] = *outcome.error;
        } else if (k < outcome.replies.size()) {
            out[members[k]] = std::move(outcome.replies[k]);
        } else {
            out[members[k]] = util::Error{"a pipeline was answered short"};
        }
    }
}

}  // namespace

asio::awaitable<std::vector<util::Result<Reply>>> execute_pipeline(RedisConnection connection,
                                                                   std::vector<Command> commands) {
    const std::size_t n = commands.size();
    // An empty batch returns before the connection is touched.
    if (n == 0) co_return std::vector<util::Result<Reply>>();
    if (!connection.is_cluster()) {
        // One server takes the whole pipeline as it is.
        auto sent = connection.execute_all(std::move(commands));
        auto replies = co_await std::move(sent);
        std::vector<util::Result<Reply>> out;
        out.reserve(n);
        if (!replies) {
            // Every command carries the one pipeline error.
            out.assign(n, util::Result<Reply>(replies.error()));
            co_return out;
        }
        // Replies past n are dropped; missing ones are filled as short on the next line.
        for (std::size_t i = 0; i < replies->size() && i < n; ++i) out.emplace_back(std::move((*replies)[i]));
        while (out.size() < n) out.emplace_back(util::Error{"a pipeline was answered short"});
        co_return out;
    }
    // Every index holds a result from here on; spread overwrites each one, since every command
    // joins exactly one group.
    std::vector<util::Result<Reply>> out(n, util::Result<Reply>(util::Error{"not sent"}));

    std::vector<std::optional<std::uint16_t>> slots;
    std::vector<std::vector<std::size_t>> members;
    std::vector<std::vector<Command>> groups;
    for (std::size_t i = 0; i < n; ++i) {
        // A keyless command skips the search, so g stays 0 and it joins group 0, or opens it. A
        // keyed command joins the first group with its slot, or opens a new one. Slots
        // none,7,none,7,9 give group 0 {0,2}, group 1 {1,3} and group 2 {4}.
        const auto slot = command_slot(commands[i]);
        std::size_t g = 0;
        if (slot) {
            while (g < slots.size() && slots[g] != slot) ++g;
        }
        if (g == slots.size()) {
            slots.push_back(slot);
            members.emplace_back();
            groups.emplace_back();
        } else if (!slots[g]) {
            // A keyless group found a slot to travel with.
            slots[g] = slot;
        }
        // members[g] keeps input indices in the same order as groups[g], which is what lets spread
        // map the k-th reply back.
        members[g].push_back(i);
        groups[g].push_back(std::move(commands[i]));
    }

    // With a single group, no spawn or parallel wait is needed.
    if (groups.size() == 1) {
        auto single = run_group(connection, std::move(groups.front()));
        GroupOutcome outcome = co_await std::move(single);
        spread(std::move(outcome), members.front(), out);
        co_return out;
    }

    const auto executor = co_await asio::this_coro::executor;
    using Operation = decltype(asio::co_spawn(executor, run_group(connection, {}), asio::deferred));
    std::vector<Operation> operations;
    operations.reserve(groups.size());
    for (auto& group : groups) {
        operations.push_back(asio::co_spawn(executor, run_group(connection, std::move(group)), asio::deferred));
    }
    // wait_for_all lets every group finish even when another one fails.
    auto all = asio::experimental::make_parallel_group(std::move(operations))
                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // The completion order goes unused; exceptions and outcomes are indexed by group, matching
    // members.
    auto [order, exceptions, outcomes] = co_await std::move(all);
    for (std::size_t g = 0; g < outcomes.size(); ++g) {
        // A group whose coroutine threw has a default outcome, so all of its members get this
        // error.
        if (exceptions[g]) outcomes[g].error = util::Error{"a pipeline group failed"};
        spread(std::move(outcomes[g]), members[g], out);
    }
    co_return out;
}

}  // namespace quorvex::redis
