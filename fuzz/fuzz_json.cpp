// The JSON reader on arbitrary bytes: as a generic tree and as the records that
// arrive from outside (datagrams of position sources, channel messages, stored
// results). Nothing may crash, read out of bounds or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/structs.hpp"
#include "json/tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = quorvex::json::parse_tree(text);
    if (tree) {
        // What was read must print and read back to the same value.
        auto again = quorvex::json::parse_tree(quorvex::json::dump_tree(*tree));
        if (!again || *again != *tree) __builtin_trap();
    }
    auto sources = quorvex::db::read_position_sources(text);
    (void)sources;
    auto result = quorvex::db::read_position_result(text);
    if (result) {
        std::string written = quorvex::db::write_position_result(*result);
        (void)written;
    }
    (void)quorvex::db::read_send_message_params(text);
    (void)quorvex::db::read_send_event_item(text);
    return 0;
}
