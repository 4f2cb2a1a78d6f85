// The device connection record: its compact JSON form, what reads as one, its
// text form, and the peer addresses that name a TCP connection.
#include "mac_table/mac_connection.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mac_table/tcp_writers.hpp"

namespace quorvex::mac_table {
namespace {

// Keys come out as mac, protocol, addr, timestamp with no spaces, and reading the text back gives
// an equal record. The cases cover the largest unsigned 64-bit mac, a negative timestamp, an
// escaped quote and an empty address.
TEST(MacConnection, CompactJsonInDeclaredOrder) {
    const struct {
        MacConnection record;
        const char* json;
    } cases[] = {
        {{5, 0, "10.0.0.9:40", 1736908200000},
         R"({"mac":5,"protocol":0,"addr":"10.0.0.9:40","timestamp":1736908200000})"},
        {{18446744073709551615u, 2, "kq/up/sgw/a\"b", -1},
         R"({"mac":18446744073709551615,"protocol":2,"addr":"kq/up/sgw/a\"b","timestamp":-1})"},
        {{7, 3, "", 0}, R"({"mac":7,"protocol":3,"addr":"","timestamp":0})"},
    };
    for (const auto& c : cases) {
        auto text = serialize_mac_connection(c.record);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.json);
        auto back = read_mac_connection(*text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c.record);
    }
}

// Reading accepts any key order, extra keys, surrounding whitespace, and a four-element array in
// field order. It refuses a missing or repeated key, a wrong type, a value out of its field's
// range, a fractional timestamp, trailing text, empty text and null.
TEST(MacConnection, ReadingRequiresAllFourKeysOfTheRightTypes) {
    const struct {
        const char* json;
        bool reads;
    } cases[] = {
        {R"({"timestamp":3,"addr":"a","protocol":1,"mac":2})", true},  // any key order
        {R"({"mac":2,"protocol":1,"addr":"a","timestamp":3,"extra":[1,{"x":null}]})", true},
        {R"( {"mac":2,"protocol":1,"addr":"a","timestamp":3} )", true},
        {R"([2,1,"a",3])", true},
        {R"({"mac":2,"protocol":1,"addr":"a"})", false},                        // timestamp missing
        {R"({"mac":2,"protocol":1,"addr":"a","timestamp":3,"mac":4})", false},  // key twice
        {R"({"mac":"2","protocol":1,"addr":"a","timestamp":3})", false},        // wrong type
        {R"({"mac":2,"protocol":256,"addr":"a","timestamp":3})", false},        // out of range
        {R"({"mac":-2,"protocol":1,"addr":"a","timestamp":3})", false},
        {R"({"mac":2,"protocol":1,"addr":5,"timestamp":3})", false},
        {R"({"mac":2,"protocol":1,"addr":"a","timestamp":3} x)", false},  // text behind
        {R"({"mac":2,"protocol":1,"addr":"a","timestamp":3.5})", false},
        {"", false},
        {"null", false},
    };
    // Printing the text on failure shows which case broke.
    for (const auto& c : cases) {
        EXPECT_EQ(read_mac_connection(c.json).has_value(), c.reads) << c.json;
    }
}

// Field names are printed bare, while the address is quoted, with the quote and the newline
// escaped as \" and \n.
TEST(MacConnection, DebugText) {
    EXPECT_EQ(debug_text(MacConnection{5, 0, "10.0.0.9:40", 12}),
              R"(MacConnection { mac: 5, protocol: 0, addr: "10.0.0.9:40", timestamp: 12 })");
    EXPECT_EQ(debug_text(MacConnection{1, 2, "a\"b\n", -3}),
              R"(MacConnection { mac: 1, protocol: 2, addr: "a\"b\n", timestamp: -3 })");
}

// Accepts a dotted IPv4 address or a bracketed IPv6 address, followed by a colon and a decimal
// port from 0 to 65535. Anything else gives nothing, including host names, unbracketed IPv6,
// bracketed IPv4, a missing or signed port and trailing characters.
TEST(PeerAddressText, SocketAddressesAndEverythingElse) {
    const struct {
        const char* text;
        std::optional<const char*> address;
        // For cases that give nothing, the port stays 0 and is never checked.
        unsigned short port;
    } cases[] = {
        {"127.0.0.1:40000", "127.0.0.1", 40000},
        {"10.0.0.9:40", "10.0.0.9", 40},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"[::1]:7000", "::1", 7000},
        {"[fe80::1:2]:65535", "fe80::1:2", 65535},
        {"127.0.0.1:65536", std::nullopt, 0},
        {"127.0.0.1:", std::nullopt, 0},
        {"127.0.0.1", std::nullopt, 0},
        {"127.0.0.1:-1", std::nullopt, 0},
        {"127.0.0.1:80x", std::nullopt, 0},
        {"::1:80", std::nullopt, 0},  // IPv6 without brackets
        {"[::1]80", std::nullopt, 0},
        {"[127.0.0.1]:80", std::nullopt, 0},
        {"localhost:80", std::nullopt, 0},
        {"kq/up/sgw/abc", std::nullopt, 0},
        {"", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto peer = parse_socket_address(c.text);
        ASSERT_EQ(peer.has_value(), c.address.has_value()) << c.text;
        // Only a parsed address has its address text and port compared.
        if (!peer) continue;
        EXPECT_EQ(peer->address().to_string(), *c.address) << c.text;
        EXPECT_EQ(peer->port(), c.port) << c.text;
    }
}

}  // namespace
}  // namespace quorvex::mac_table
