/*
 * Holds the process's device admission list as a snapshot, keeping a load-order copy and a sorted
 * copy for binary search.
 */
#include "optimizer/white_list.hpp"

#include <algorithm>

namespace quorvex::optimizer {

util::Snapshot<WhiteList> WHITE_LIST;

WhiteList::WhiteList(std::vector<std::uint64_t> loaded) : macs(std::move(loaded)), sorted(macs) {
    std::sort(sorted.begin(), sorted.end());
}

bool WhiteList::admits(std::uint64_t mac) const {
    return sorted.empty() || std::binary_search(sorted.begin(), sorted.end(), mac);
}

std::shared_ptr<const WhiteList> white_list() { return WHITE_LIST.load(); }

}  // namespace quorvex::optimizer
