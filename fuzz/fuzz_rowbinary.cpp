// Any bytes as a ClickHouse RowBinary reply, read as each history row type.
// Nothing may crash, read out of bounds or reserve more than the reply holds;
// rows that were read encode back to bytes that read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/rowbinary.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorvex::db;

template <class Row>
void read_as(std::string_view reply) {
    auto rows = read_rows<Row>(reply);
    if (!rows) return;
    quorvex::fuzz::check(rows->size() <= reply.size(), "more rows than bytes");
    std::string encoded;
    for (const auto& row : *rows) append_row(encoded, row);
    auto again = read_rows<Row>(encoded);
    quorvex::fuzz::check(again && again->size() == rows->size(), "encoded rows do not read back");
    std::string twice;
    for (const auto& row : *again) append_row(twice, row);
    quorvex::fuzz::check(twice == encoded, "encoding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    read_as<HistoryItem>(reply);
    read_as<PositionData>(reply);
    read_as<RawBinData>(reply);
    read_as<HeightDatumValue>(reply);
    return 0;
}
