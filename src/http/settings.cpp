/*
 * Handlers for the settings that are announced on the settings channel. Each PUT reads its JSON
 * body, prints it again with the record's own writer, and stores the text under a fixed key
 * through save_setting. That body is a list of described records, a list of device numbers, or the
 * rssi locator configuration. The PUT answers 204, or 500 with the store's error, or the reader's
 * rejection, and it leaves this process's table alone until the announcement's reload runs. Each
 * GET prints the table this process holds now, so right after a PUT it may still show the old
 * value.
 */
#include "http/settings.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/readers.hpp"
#include "json/codec.hpp"
#include "optimizer/boundary.hpp"
#include "optimizer/fence_detector.hpp"
#include "optimizer/geo/area.hpp"
#include "optimizer/geo/fence.hpp"
#include "optimizer/gps_limiter.hpp"
#include "optimizer/height_projector.hpp"
#include "optimizer/room_boundary.hpp"
#include "optimizer/rssi_locator_conf.hpp"
#include "optimizer/smooth_boundary.hpp"
#include "optimizer/white_list.hpp"
#include "redis/messaging.hpp"

namespace quorvex::http {

namespace {

// The body of PUT /rssi-locator-conf. Its record has no generic description
// (its beacons are a map keyed by decimal texts), so it is read by its own
// reader, with the same rejections as every other body.
Extracted<optimizer::RssiLocatorConf> read_rssi_locator_conf_body(const Request& request) {
    // Any rejection of the request's form is answered before the body is parsed.
    if (auto rejected = detail::check_json_request(request)) return std::move(*rejected);
    const std::string& body = request.message.body();
    json::Reader reader(body);
    optimizer::RssiLocatorConf conf;
    // expect_end refuses anything after the record other than whitespace, so a valid object
    // followed by stray text is rejected rather than half read.
    if (!optimizer::read_rssi_locator_conf(reader, conf) || !reader.expect_end()) {
        return detail::json_body_rejection(body, reader);
    }
    return conf;
}

// Turns the outcome of save_setting into the PUT's answer: 204 with no body when the SET and the
// PUBLISH both succeeded, otherwise 500 carrying the error; after a failed PUBLISH the new text is
// still stored.
asio::awaitable<Response> answer_saved(redis::Store store, std::string_view key, std::string text) {
    auto save = save_setting(store, std::string(key), std::move(text));
    auto saved = co_await std::move(save);
    if (!saved) co_return internal_error(saved.error());
    co_return no_content();
}

// A PUT whose body is a list of described records (or of device numbers),
// stored as the generic writer prints it: own keys in order, kept keys after.
template <class Element>
asio::awaitable<Response> put_list(Request& request, std::string_view key) {
    // A rejected body is answered at once, so nothing is stored or announced for it.
    auto list = read_json_body<std::vector<Element>>(request);
    if (!list) co_return std::move(list).rejection();
    // The list is printed again rather than stored as sent, so the stored text is the writer's own
    // form whatever spacing or key order the client used.
    std::string text = json::to_json(*list);
    // The same record type can go under different keys: fences, boundaries and gps limiters all
    // store Fence lists, under "fences", "boundaries" and "gps_limiters".
    auto save = answer_saved(request.store(), key, std::move(text));
    co_return co_await std::move(save);
}

template <class List>
Response list_answer(const std::shared_ptr<const List>& list) {
    return json_answer(json::to_json(*list));
}

}  // namespace

// The order is needed: the key is published only after the SET succeeded, so a process that
// reloads on the message reads the new text and never the old one.
asio::awaitable<util::Result<void>> save_setting(redis::Store store, std::string key, std::string text) {
    auto set = redis::redis_set(store, key, std::move(text));
    auto stored = co_await std::move(set);
    if (!stored) co_return stored;
    // Only the key is sent; receivers read the text itself from Redis.
    auto publish = redis::redis_publish(store, std::string(redis::kOptimizeSettingChannel), std::move(key));
    co_return co_await std::move(publish);
}

asio::awaitable<Response> get_white_list(Request&) {
    // Only the `macs` member of the snapshot is answered, as a bare JSON array.
    auto list = optimizer::white_list();
    co_return json_answer(json::to_json(list->macs));
}

asio::awaitable<Response> put_white_list(Request& request) {
    // Stored as sent, order and repeats kept: the list is the operator's.
    return put_list<std::uint64_t>(request, optimizer::kWhiteListKey);
}

asio::awaitable<Response> put_fences(Request& request) { return put_list<optimizer::geo::Fence>(request, "fences"); }

asio::awaitable<Response> get_fences(Request&) { co_return list_answer(optimizer::fence_list()); }

asio::awaitable<Response> put_areas(Request& request) { return put_list<optimizer::geo::Area>(request, "areas"); }

asio::awaitable<Response> get_areas(Request&) { co_return list_answer(optimizer::area_list()); }

asio::awaitable<Response> put_rssi_locator_conf(Request& request) {
    auto conf = read_rssi_locator_conf_body(request);
    // A body that the own reader refuses gets the same rejection answer as the generic readers
    // give.
    if (!conf) co_return std::move(conf).rejection();
    // Only `beacons` is written: other keys of the body are not kept.
    std::string text = optimizer::write_rssi_locator_conf(*conf);
    auto save = answer_saved(request.store(), optimizer::kRssiLocatorConfKey, std::move(text));
    co_return co_await std::move(save);
}

asio::awaitable<Response> get_rssi_locator_conf(Request&) {
    // The GET prints the process's current snapshot with the same writer that the PUT used, so
    // both give the same shape.
    auto conf = optimizer::rssi_locator_conf_snapshot();
    co_return json_answer(optimizer::write_rssi_locator_conf(*conf));
}

asio::awaitable<Response> put_boundaries(Request& request) {
    return put_list<optimizer::geo::Fence>(request, "boundaries");
}

asio::awaitable<Response> get_boundaries(Request&) { co_return list_answer(optimizer::boundary_list()); }

asio::awaitable<Response> put_gps_limiters(Request& request) {
    return put_list<optimizer::geo::Fence>(request, "gps_limiters");
}

asio::awaitable<Response> get_gps_limiters(Request&) { co_return list_answer(optimizer::gps_limiter_list()); }

asio::awaitable<Response> put_smooth_boundaries(Request& request) {
    return put_list<optimizer::SmoothBoundaryJson>(request, optimizer::kSmoothBoundariesKey);
}

asio::awaitable<Response> get_smooth_boundaries(Request&) {
    // The list is taken from the shared holder as it stands at the time of the request.
    co_return list_answer(optimizer::SMOOTH_BOUNDARIES.load());
}

asio::awaitable<Response> put_rooms(Request& request) {
    return put_list<optimizer::RoomBoundary0dJson>(request, optimizer::kRoomBoundariesKey);
}

asio::awaitable<Response> get_rooms(Request&) { co_return list_answer(optimizer::room_boundaries_snapshot()); }

}  // namespace quorvex::http
