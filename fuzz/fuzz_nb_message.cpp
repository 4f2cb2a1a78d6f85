// Any payload on the gateway broker: read as a gateway message (an array of
// items, dispatched) and as an engine position. Accepted answers merged into a
// gateway record must write a text that reads back the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "kqnb/message.hpp"
#include "kqnb/records.hpp"
#include "tarnwisp/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex;
    static const optimizer::VqTables tables =
        optimizer::parse_vq_tables(std::string("1:113.9,22.5,10,0"), std::nullopt, std::string("1:200,100,60,50"));
    static const bool quiet = (fuzz::log_to_nowhere("quorvex::kqnb::parse_7e"), true);
    (void)quiet;
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const auto plan = kqnb::plan_nb_message("kq/up/sgw/G1/data", payload, &tables);
    if (plan) {
        for (const auto& [id, answer] : plan->updates) {
            kqnb::NbGateway gateway;
            gateway.id = id;
            kqnb::merge_answer(gateway, answer, std::string("kq/down/sgw"));
            const std::string text = kqnb::serialize_nb_gateway(gateway);
            const auto back = kqnb::read_nb_gateway(text);
            fuzz::check(back.has_value(), "a written gateway reads");
            fuzz::check(back.has_value() && *back == gateway, "a written gateway reads back the same");
        }
    }
    (void)tarnwisp::tarnwisp_entry(payload, &tables);
    return 0;
}
