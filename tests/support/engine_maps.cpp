#include "support/engine_maps.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "optimizer/vq_rotate.hpp"

namespace quorvex::test {

void install_engine_maps() {
    optimizer::vq_rotate_init(std::string(kEngineMaps), std::nullopt, std::nullopt);
    // A call before this one would have set other tables for good.
    if (!optimizer::get_vq_rotate(1)) throw std::logic_error("engine maps were set before the runner's");
}

}  // namespace quorvex::test
