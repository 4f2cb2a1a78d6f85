#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "json/tree.hpp"

namespace quorvex::json {
namespace {

// A record that keeps the keys it does not know, as site records do.
struct Gate {
    std::uint32_t id = 0;
    std::string name;
    nlohmann::json extra = nlohmann::json::object();
};

}  // namespace

template <>
struct Describe<Gate> {
    static constexpr std::string_view name = "Gate";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{Field{"id", &Gate::id}, Field{"name", &Gate::name}};
    static constexpr auto extra = &Gate::extra;
};

namespace {

TEST(Records, UnknownKeysAreKeptAndWrittenInByteOrderAfterOwnKeys) {
    auto gate = from_json<Gate>(R"({"zeta":[1,{"b":2,"a":1.5}],"name":"north","Alpha":null,"id":3,"beta":"x"})");
    ASSERT_TRUE(gate) << gate.error().message;
    EXPECT_EQ(gate->id, 3u);
    EXPECT_EQ(to_json(*gate), R"({"id":3,"name":"north","Alpha":null,"beta":"x","zeta":[1,{"a":1.5,"b":2}]})");
    EXPECT_EQ(debug_text(*gate), R"(Gate { id: 3, name: "north" })");
    // Own keys keep their rules even in a record that keeps the others.
    auto dup = from_json<Gate>(R"({"id":1,"id":2,"name":""})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `id` at line 1 column 13");
}

}  // namespace
}  // namespace quorvex::json
