/*
 * Keeps the operators' room list in a snapshot. read_room_boundaries parses one JSON array through
 * the record description, load_room_boundaries replaces the list whole, and readers share the
 * current copy.
 */
#include "optimizer/room_boundary.hpp"

#include "json/codec.hpp"

namespace quorvex::optimizer {

util::Snapshot<std::vector<RoomBoundary0dJson>> ROOM_BOUNDARIES;

util::Result<std::vector<RoomBoundary0dJson>> read_room_boundaries(std::string_view text) {
    return json::from_json<std::vector<RoomBoundary0dJson>>(text);
}

std::string write_room_boundaries(const std::vector<RoomBoundary0dJson>& rooms) { return json::to_json(rooms); }

void load_room_boundaries(std::vector<RoomBoundary0dJson> rooms) { ROOM_BOUNDARIES.store(std::move(rooms)); }

std::shared_ptr<const std::vector<RoomBoundary0dJson>> room_boundaries_snapshot() { return ROOM_BOUNDARIES.load(); }

}  // namespace quorvex::optimizer
