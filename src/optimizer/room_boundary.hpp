#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/coords.hpp"
#include "json/record.hpp"
#include "util/result.hpp"
#include "util/snapshot.hpp"

// Room boundaries: the rooms of a site as operators describe them. The server
// gives them no meaning of its own; it keeps them and hands them out.
namespace quorvex::optimizer {

struct RoomBoundary0dJson {
    std::vector<db::Position2d> boundary;  // the room's outline
    std::vector<std::uint64_t> entries;
    db::Position3d position2;
    std::optional<double> random_factor;  // written as null when absent or not finite
    nlohmann::json extra = nlohmann::json::object();  // unknown keys, written after the four own keys
    bool operator==(const RoomBoundary0dJson&) const = default;
};

inline constexpr std::string_view kRoomBoundariesKey = "room_boundaries";

// The list as last loaded; empty at start.
extern util::Snapshot<std::vector<RoomBoundary0dJson>> ROOM_BOUNDARIES;

// A stored or posted document: one JSON array of rooms.
util::Result<std::vector<RoomBoundary0dJson>> read_room_boundaries(std::string_view text);
// The compact form: own keys in order, kept keys after them sorted.
std::string write_room_boundaries(const std::vector<RoomBoundary0dJson>& rooms);

// Replaces the list whole.
void load_room_boundaries(std::vector<RoomBoundary0dJson> rooms);

// The list for GET /rooms.
std::shared_ptr<const std::vector<RoomBoundary0dJson>> room_boundaries_snapshot();

}  // namespace quorvex::optimizer

namespace quorvex::json {

template <>
struct Describe<optimizer::RoomBoundary0dJson> {
    static constexpr std::string_view name = "RoomBoundary0dJson";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"boundary", &optimizer::RoomBoundary0dJson::boundary},
        Field{"entries", &optimizer::RoomBoundary0dJson::entries},
        Field{"position2", &optimizer::RoomBoundary0dJson::position2},
        Field{"random_factor", &optimizer::RoomBoundary0dJson::random_factor},
    };
    static constexpr auto extra = &optimizer::RoomBoundary0dJson::extra;
};

}  // namespace quorvex::json
