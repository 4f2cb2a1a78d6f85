/*
 * Maps the query's kind to a traffic history, answering 400 for an unknown kind, reads that
 * history's key, and answers it re-encoded as JSON. A store error answers 500.
 */
#include "http/data_traffic.hpp"

#include "counter/traffic.hpp"
#include "http/readers.hpp"
#include "json/codec.hpp"
#include "redis/ops.hpp"

namespace quorvex::http {

asio::awaitable<Response> counter_handler(Request& request) {
    auto query = read_query<DataTrafficQuery>(request);
    if (!query) co_return std::move(query).rejection();
    const auto history = counter::traffic_history_of(query->kind);
    if (!history) co_return empty_answer(bhttp::status::bad_request);
    auto read = redis::redis_get(request.store(), counter::traffic_key(*history));
    auto stored = co_await std::move(read);
    // An empty answer here would tell the operator there was no traffic.
    if (!stored) co_return internal_error(stored.error());
    co_return json_answer(json::to_json(counter::read_traffic_history(*stored)));
}

}  // namespace quorvex::http
