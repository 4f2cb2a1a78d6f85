/*
 * Handles GET and PUT on the NB-IoT gateways kept in one Redis hash. A full GET first sends
 * gateway queries raced against a timer, then reads the hash and returns the stored texts as an
 * array. A brief GET skips the queries and parses each text into a brief entry. PUT parses the
 * body as an object of gateway ids to descriptions, then updates each gateway in ascending id
 * order and stops at the first failing update.
 */
#include "http/nb_gateways.hpp"

#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "env/env.hpp"
#include "http/readers.hpp"
#include "json/codec.hpp"
#include "kqnb/command.hpp"
#include "kqnb/parse_7e.hpp"
#include "redis/ops.hpp"
#include "util/log.hpp"

namespace quorvex::http {

namespace {

constexpr auto& logger = util::log::logger<"quorvex::http">;

// What the client and its queue take within the budget is sent; the rest is
// dropped as a failed publish would be.
asio::awaitable<void> send_queries_within_budget(bool query_old) {
    using namespace asio::experimental::awaitable_operators;
    // The timer starts before the queries, so the budget covers their whole run.
    asio::steady_timer budget(co_await asio::this_coro::executor, kGatewayQueryBudget);
    auto queries = kqnb::send_gateway_queries(query_old);
    auto expiry = budget.async_wait(asio::use_awaitable);
    // The asio `||` operator finishes with whichever side completes first and cancels the other.
    co_await (std::move(queries) || std::move(expiry));
}

// The body: gateway ids to descriptions; a repeated id keeps its later value.
bool read_infos(json::Reader& reader, std::map<std::string, kqnb::NbInfo>& out) {
    // A body that is not an object, such as an array, fails here before any key is read.
    if (reader.peek() != json::Kind::object) return reader.fail_invalid_type("a map");
    json::Cursor cursor;
    if (!reader.begin_object(cursor)) return false;
    std::string_view key;
    int state;
    // next_key gives 1 for a key and 0 at the object's end. Any other value is a failure, so only
    // an exit with 0 means success; `{}` ends at once with an empty map.
    while ((state = reader.next_key(cursor, key)) == 1) {
        std::string id(key);  // the key's view dies with the next read
        kqnb::NbInfo info;
        if (!json::read_value(reader, info)) return false;
        // For {"a":x,"a":y}, the later value y is kept.
        out.insert_or_assign(std::move(id), std::move(info));
    }
    return state == 0;
}

}  // namespace

std::string nb_gateways_brief(const std::vector<std::pair<std::string, std::string>>& stored) {
    std::vector<NbGatewayBrief> list;
    list.reserve(stored.size());
    for (const auto& [id, text] : stored) {
        auto gateway = kqnb::read_nb_gateway(text);
        if (!gateway) {
            logger().error("{}", gateway.error().message);
            continue;
        }
        // Only the info, sensor and timestamp of each parsed gateway go into the brief entry.
        list.push_back({std::move(gateway->info), std::move(gateway->sensor), gateway->timestamp});
    }
    return json::to_json(list);
}

asio::awaitable<Response> get_nb_gateways(Request& request) {
    auto query = read_query<NbGatewaysQuery>(request);
    if (!query) co_return std::move(query).rejection();
    // A missing `brief` counts as false, so the default answer refreshes gateways first.
    const bool brief = query->brief.value_or(false);
    if (!brief) co_await send_queries_within_budget(env::env().nb_cmd_query_old);

    auto read = redis::redis_hgetall(request.store(), std::string(kqnb::kNbGatewaysKey));
    auto stored = co_await std::move(read);
    if (!stored) co_return internal_error(stored.error());
    if (brief) co_return json_answer(nb_gateways_brief(*stored));
    std::string body = "[";
    // Stored texts are inserted unparsed, in the order the hash read returned them. Two entries A
    // and B give "[A,B]", and an empty hash gives "[]".
    for (std::size_t i = 0; i < stored->size(); ++i) {
        if (i != 0) body.push_back(',');
        body.append((*stored)[i].second);
    }
    body.push_back(']');
    co_return json_answer(std::move(body));
}

asio::awaitable<Response> put_nb_gateways(Request& request) {
    if (auto rejected = detail::check_json_request(request)) co_return std::move(*rejected);
    const std::string& body = request.message.body();
    json::Reader reader(body);
    std::map<std::string, kqnb::NbInfo> infos;
    // expect_end also rejects anything that follows the object.
    if (!read_infos(reader, infos) || !reader.expect_end()) co_return detail::json_body_rejection(body, reader);

    for (auto& [id, info] : infos) {
        kqnb::Input answer;
        answer.info = std::move(info);
        // A store that fails stops here: reporting success would hide the lost entries.
        auto updated = co_await kqnb::update_nb_gateway(request.store(), id, std::move(answer));
        // Updates already made before a failure stay written.
        if (!updated) co_return internal_error(updated.error());
    }
    co_return no_content();
}

}  // namespace quorvex::http
