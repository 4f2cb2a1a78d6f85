#include "startup/background.hpp"

#include <mutex>
#include <stdexcept>

namespace quorvex::startup {

namespace {

struct Cell {
    std::mutex mutex;
    boost::asio::any_io_executor executor;
};

Cell& cell() {
    static Cell* const instance = new Cell;  // left alive at exit: late tasks may still ask for it
    return *instance;
}

}  // namespace

void set_background_executor(boost::asio::any_io_executor executor) {
    Cell& c = cell();
    std::lock_guard lock(c.mutex);
    c.executor = std::move(executor);
}

boost::asio::any_io_executor background_executor() {
    Cell& c = cell();
    std::lock_guard lock(c.mutex);
    if (!c.executor) throw std::logic_error("the background executor is not set");
    return c.executor;
}

}  // namespace quorvex::startup
