/*
 * Serves two read routes over a ClickHouse history store: the positions of one device within an
 * inclusive `ts` window, and height-datum values filtered by optional devices and bounds. Each
 * handler reads its input first and returns the reader's rejection, then checks for a client,
 * builds a statement with "?fields" left in it, awaits the query and maps a failure to a 500.
 * Height-datum rows are regrouped per device into one JSON object rather than returned as a flat
 * list.
 */
#include "http/histories.hpp"

#include <map>
#include <utility>

#include "db/clickhouse_client.hpp"
#include "json/codec.hpp"

namespace quorvex::http {

namespace {

// The history store's client, or nothing when none is configured.
const db::ClickHouseClient* clickhouse_of(const Request& request) {
    // Both the services and their accessor must be set before calling it; otherwise the handlers
    // get nullptr and answer 501.
    return request.services && request.services->clickhouse ? request.services->clickhouse() : nullptr;
}

Response not_implemented() { return text_answer(bhttp::status::not_implemented, std::string(kNotImplementedText)); }

Response query_failed(const util::Error& error) {
    return text_answer(bhttp::status::internal_server_error, std::string(kClickHouseFailedPrefix) + error.message);
}

}  // namespace

std::string history_statement(std::uint64_t mac, std::int64_t start, std::int64_t end) {
    // Only numbers printed by to_string enter the text. For example, mac 5, start 10 and end 20
    // give "... where mac = 5 and ts >= 10 and ts <= 20 order by ts asc".
    return "select ?fields from position_data where mac = " + std::to_string(mac) +
           " and ts >= " + std::to_string(start) + " and ts <= " + std::to_string(end) + " order by ts asc";
}

std::string height_datums_value_statement(const HeightDatumsValueQuery& query) {
    std::vector<std::string> conditions;
    if (query.macs) {
        std::string in = "mac in (";
        // For macs [3,7] this builds "mac in (3,7)".
        for (std::size_t i = 0; i < query.macs->macs.size(); ++i) {
            if (i > 0) in.push_back(',');
            in += std::to_string(query.macs->macs[i]);
        }
        in.push_back(')');
        conditions.push_back(std::move(in));
    }
    if (query.start) conditions.push_back("ts >= " + std::to_string(*query.start));
    if (query.end) conditions.push_back("ts <= " + std::to_string(*query.end));
    std::string filter;
    for (const auto& condition : conditions) {
        // The first condition opens with "where " and each later one joins with " and ". For
        // example, only end 20 gives "where ts <= 20".
        filter += filter.empty() ? "where " : " and ";
        filter += condition;
    }
    // Without conditions two blanks stand before "order".
    return "select ?fields from height_datums " + filter + " order by ts asc";
}

std::string group_height_datums_values(const std::vector<db::HeightDatumValue>& rows) {
    // The std::map orders devices ascending. Pointers avoid copying rows and keep each device's
    // rows in the query's ts order. They stay valid because `rows` outlives this call.
    std::map<std::uint64_t, std::vector<const db::HeightDatumValue*>> by_mac;
    for (const auto& row : rows) by_mac[row.mac].push_back(&row);
    std::string out = "{";
    for (const auto& [mac, list] : by_mac) {
        // `out` is still just "{" until the first device is written, so this adds a comma only
        // between entries.
        if (out.size() > 1) out.push_back(',');
        // JSON keys must be strings, so the integer mac is quoted. For example, rows for macs 7
        // then 3 give {"3":[...],"7":[...]}.
        out.push_back('"');
        json::append_integer(out, mac);
        out.append("\":[");
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out.push_back(',');
            json::append_json(out, *list[i]);
        }
        out.push_back(']');
    }
    out.push_back('}');
    return out;
}

asio::awaitable<Response> get_histories(Request& request) {
    auto mac = read_path_u64(request);
    if (!mac) co_return std::move(mac).rejection();
    auto query = read_query<HistoryQuery>(request);
    if (!query) co_return std::move(query).rejection();
    const db::ClickHouseClient* client = clickhouse_of(request);
    // Input is checked before the client, so bad input gets its rejection even when no store is
    // configured.
    if (!client) co_return not_implemented();

    const std::string statement = history_statement(*mac, query->start, query->end);
    auto fetch = client->query<db::HistoryItem>(statement);
    auto rows = co_await std::move(fetch);
    if (!rows) co_return query_failed(rows.error());
    HistoryResponse answer{*mac, std::move(*rows)};
    co_return json_answer(json::to_json(answer));
}

asio::awaitable<Response> get_height_datums_value(Request& request) {
    auto query = read_query<HeightDatumsValueQuery>(request);
    if (!query) co_return std::move(query).rejection();
    const db::ClickHouseClient* client = clickhouse_of(request);
    if (!client) co_return not_implemented();

    const std::string statement = height_datums_value_statement(*query);
    auto fetch = client->query<db::HeightDatumValue>(statement);
    auto rows = co_await std::move(fetch);
    if (!rows) co_return query_failed(rows.error());
    co_return json_answer(group_height_datums_values(*rows));
}

}  // namespace quorvex::http
