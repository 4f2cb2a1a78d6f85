#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "util/snapshot.hpp"

// The devices that may be processed: an empty list admits every device.
namespace quorvex::optimizer {

struct WhiteList {
    std::vector<std::uint64_t> macs;    // as loaded, for GET /white-list
    std::vector<std::uint64_t> sorted;  // the same numbers, ascending, for the admission test

    explicit WhiteList(std::vector<std::uint64_t> loaded = {});
    // Empty admits all; otherwise only the numbers listed.
    bool admits(std::uint64_t mac) const;
};

inline constexpr std::string_view kWhiteListKey = "white_list";

// The list of the process; empty until loaded, replaced whole by the reload.
extern util::Snapshot<WhiteList> WHITE_LIST;

// The list as it stands; readers keep it for the whole unit of input they handle.
std::shared_ptr<const WhiteList> white_list();

}  // namespace quorvex::optimizer
