/*
 * Handlers for the settings that the request itself applies. Each PUT reads a JSON list, hands it
 * to its module's replace or save call, and answers 204, or 500 with that call's error; nothing is
 * published on the settings channel here. The GETs for height datums, rssi stairs and fast
 * switches print the table held in memory, while constraints and connectors are read back from
 * Redis on every GET, so a failing store turns those two GETs into 500 as well.
 */
#include <string>
#include <utility>
#include <vector>

#include "env/env.hpp"
#include "height_datum/height_datum.hpp"
#include "http/readers.hpp"
#include "http/settings.hpp"
#include "json/codec.hpp"
#include "locator/constraint.hpp"
#include "locator/constraint_store.hpp"
#include "locator/fast_switch.hpp"
#include "locator/fast_switch_store.hpp"
#include "locator/rssi_stair.hpp"
#include "locator/rssi_stair_store.hpp"

namespace quorvex::http {

namespace {

// Takes a save that is already started as an awaitable, awaits it, and maps its result: success
// gives 204 with no body, failure gives 500 with the error text. Both files define an answer_saved
// of their own, each inside an unnamed namespace, so the two never clash.
asio::awaitable<Response> answer_saved(asio::awaitable<util::Result<void>> save) {
    auto saved = co_await std::move(save);
    if (!saved) co_return internal_error(saved.error());
    co_return no_content();
}

}  // namespace

asio::awaitable<Response> put_height_datums(Request& request) {
    auto datums = read_json_body<std::vector<height_datum::HeightDatum>>(request);
    // A body the reader refuses is answered as it is, and the module call is never made.
    if (!datums) co_return std::move(datums).rejection();
    // The list is moved into the module call, so the request keeps no copy of it after this point.
    auto replace = height_datum::replace_height_datums(request.store(), std::move(*datums));
    auto answer = answer_saved(std::move(replace));
    co_return co_await std::move(answer);
}

asio::awaitable<Response> get_height_datums(Request&) {
    co_return json_answer(json::to_json(height_datum::list_height_datums()));
}

asio::awaitable<Response> put_rssi_stairs(Request& request) {
    auto stairs = read_json_body<std::vector<locator::RssiStair>>(request);
    if (!stairs) co_return std::move(stairs).rejection();
    auto set = locator::set_rssi_stairs(request.store(), std::move(*stairs));
    auto answer = answer_saved(std::move(set));
    co_return co_await std::move(answer);
}

asio::awaitable<Response> get_rssi_stairs_handler(Request&) {
    co_return json_answer(json::to_json(locator::get_rssi_stairs()));
}

asio::awaitable<Response> put_constraints(Request& request) {
    auto constraints = read_json_body<std::vector<locator::Constraint>>(request);
    if (!constraints) co_return std::move(constraints).rejection();
    // Saving the constraints also takes the map centre from the environment settings as well as
    // the list.
    auto save = locator::save_uwb_constraints(request.store(), std::move(*constraints), env::env().map_center);
    auto answer = answer_saved(std::move(save));
    co_return co_await std::move(answer);
}

asio::awaitable<Response> get_constraints(Request& request) {
    // Read from Redis every time: no table holds the list as such, and another
    // process's PUT is seen at once.
    auto read = locator::read_uwb_constraints(request.store());
    auto constraints = co_await std::move(read);
    if (!constraints) co_return internal_error(constraints.error());
    co_return json_answer(json::to_json(*constraints));
}

asio::awaitable<Response> put_constraint_connectors(Request& request) {
    auto connectors = read_json_body<std::vector<locator::ConstraintConnector>>(request);
    if (!connectors) co_return std::move(connectors).rejection();
    // Like the constraints, the connectors are saved together with the environment's map centre.
    auto save =
        locator::save_uwb_constraint_connectors(request.store(), std::move(*connectors), env::env().map_center);
    auto answer = answer_saved(std::move(save));
    co_return co_await std::move(answer);
}

asio::awaitable<Response> get_constraint_connectors(Request& request) {
    // As with the constraints, the list is read from Redis on every request, and a read failure
    // answers 500 with the store's error.
    auto read = locator::read_uwb_constraint_connectors(request.store());
    auto connectors = co_await std::move(read);
    if (!connectors) co_return internal_error(connectors.error());
    co_return json_answer(json::to_json(*connectors));
}

asio::awaitable<Response> put_fast_switches(Request& request) {
    auto switches = read_json_body<std::vector<locator::FastSwitch>>(request);
    if (!switches) co_return std::move(switches).rejection();
    auto save = locator::save_fast_switches(request.store(), std::move(*switches));
    auto answer = answer_saved(std::move(save));
    co_return co_await std::move(answer);
}

asio::awaitable<Response> get_fast_switches(Request&) {
    // The snapshot is a pointer to the current table and is dereferenced to print it.
    co_return json_answer(json::to_json(*locator::fast_switches_snapshot()));
}

}  // namespace quorvex::http
