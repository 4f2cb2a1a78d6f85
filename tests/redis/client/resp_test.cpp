/*
 * Tests the RESP reader and writer in resp.hpp against raw wire bytes. decode_reply takes a whole
 * buffer, with optional Limits, and returns the reply and the number of bytes it used. Parser
 * takes input in pieces and reports complete, incomplete or error. encode_command writes a
 * command. Most cases compare the describe_reply rendering rather than Reply fields, and one table
 * of every reply type feeds both the whole-buffer test and the byte-by-byte test, so a case added
 * there is checked both ways. The reply_to_* helpers are given replies built by decoding wire
 * text, so they also depend on the decoder.
 */
#include "redis/client/resp.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvex::redis {
namespace {

using ::testing::HasSubstr;

// One case: the bytes a server writes and the describe_reply text expected once they are decoded.
struct Decoded {
    const char* wire;
    const char* reply;  // describe_reply of the decoded reply
};

// Every reply type of both protocol versions, as the server writes them.
const std::vector<Decoded>& wire_replies() {
    // Shared by the whole-buffer and byte-by-byte tests. The cases show that a leading + on an
    // integer is dropped, that a bulk string's length lets it hold CR LF, that $-1, *-1 and _ all
    // read as nil, and that the streamed forms read as the same reply as their counted ones.
    static const std::vector<Decoded> cases = {
        {"+OK\r\n", "+OK"},
        {"-ERR unknown command 'FOO'\r\n", "-ERR unknown command 'FOO'"},
        {":0\r\n", ":0"},
        {":-42\r\n", ":-42"},
        {":+7\r\n", ":7"},
        {":9223372036854775807\r\n", ":9223372036854775807"},
        {"$5\r\nhello\r\n", "\"hello\""},
        {"$0\r\n\r\n", "\"\""},
        {"$4\r\na\r\nb\r\n", "\"a\\x0d\\x0ab\""},  // a bulk string may hold CR LF
        {"$2\r\n\xff\xfe\r\n", "\"\\xff\\xfe\""},
        {"$-1\r\n", "nil"},
        {"*-1\r\n", "nil"},
        {"_\r\n", "nil"},
        {"*0\r\n", "[]"},
        {"*2\r\n$1\r\na\r\n:1\r\n", "[\"a\", :1]"},
        {"*3\r\n*1\r\n+x\r\n*0\r\n$-1\r\n", "[[+x], [], nil]"},
        {"#t\r\n", "#t"},
        {"#f\r\n", "#f"},
        {",3.14\r\n", ",3.14"},
        {",-1.5e10\r\n", ",-1.5e10"},
        {",inf\r\n", ",inf"},
        {",-inf\r\n", ",-inf"},
        {",nan\r\n", ",nan"},
        {"(3492890328409238509324850943850943825024385\r\n", "(3492890328409238509324850943850943825024385"},
        {"(-12\r\n", "(-12"},
        {"!21\r\nSYNTAX invalid syntax\r\n", "!SYNTAX invalid syntax"},
        {"=15\r\ntxt:Some string\r\n", "=txt:Some string"},
        {"%2\r\n+first\r\n:1\r\n+second\r\n:2\r\n", "{+first: :1, +second: :2}"},
        {"%0\r\n", "{}"},
        {"~2\r\n+a\r\n+b\r\n", "~[+a, +b]"},
        {">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n", ">[\"message\", \"ch\", \"hi\"]"},
        // Attributes describe the reply after them and are dropped, at the top and inside aggregates.
        {"|1\r\n+key-popularity\r\n%2\r\n$1\r\na\r\n,0.1923\r\n$1\r\nb\r\n,0.0012\r\n*2\r\n:2039123\r\n:9543892\r\n",
         "[:2039123, :9543892]"},
        {"*2\r\n|1\r\n+ttl\r\n:3600\r\n:1\r\n:2\r\n", "[:1, :2]"},
        {"|0\r\n+OK\r\n", "+OK"},
        // Streamed strings and aggregates.
        {"$?\r\n;4\r\nHell\r\n;1\r\no\r\n;0\r\n", "\"Hello\""},
        {"*?\r\n:1\r\n:2\r\n.\r\n", "[:1, :2]"},
        {"%?\r\n+a\r\n:1\r\n.\r\n", "{+a: :1}"},
        {"~?\r\n.\r\n", "~[]"},
    };
    return cases;
}

TEST(RespDecoder, ReadsEveryReplyType) {
    for (const auto& c : wire_replies()) {
        const std::string wire = c.wire;
        auto decoded = decode_reply(wire);
        ASSERT_TRUE(decoded) << wire << ": " << decoded.error().message;
        EXPECT_EQ(describe_reply(decoded->first), c.reply) << wire;
        // The second value is the number of bytes used, so a decoder that stops short or reads
        // past a reply fails here.
        EXPECT_EQ(decoded->second, wire.size()) << wire;
    }
}

// A double keeps its parsed value beside its text. A verbatim string keeps its three-byte format
// apart from its text, here "mkd" and "# hi". A boolean true also sets integer to 1.
TEST(RespDecoder, KeepsValuesBesideTheirText) {
    auto number = decode_reply(",-1.5e10\r\n");
    ASSERT_TRUE(number);
    EXPECT_EQ(number->first.type, ReplyType::double_number);
    EXPECT_DOUBLE_EQ(number->first.number, -1.5e10);

    auto verbatim = decode_reply("=8\r\nmkd:# hi\r\n");
    ASSERT_TRUE(verbatim);
    EXPECT_EQ(std::string(verbatim->first.format.data(), 3), "mkd");
    EXPECT_EQ(verbatim->first.text, "# hi");

    auto boolean = decode_reply("#t\r\n");
    ASSERT_TRUE(boolean);
    EXPECT_EQ(boolean->first.type, ReplyType::boolean);
    EXPECT_EQ(boolean->first.integer, 1);
}

// Byte by byte, every prefix asks for more and the last byte completes the
// same reply; a second reply behind the first is left for the next call.
TEST(RespDecoder, TakesInputInAnyPieces) {
    // Appending +NEXT to each case checks that the parser stops at the end of its own reply.
    for (const auto& c : wire_replies()) {
        const std::string wire = std::string(c.wire) + "+NEXT\r\n";
        Parser parser;
        std::string buffer;
        std::size_t offset = 0;
        std::vector<std::string> replies;
        for (const char byte : wire) {
            buffer += byte;
            for (;;) {
                // Feeding starts from offset, not from 0, because consumed may be positive even on
                // incomplete, as the 15 bytes taken from an unfinished aggregate show below;
                // refeeding those bytes would read them twice.
                const auto step = parser.feed(std::string_view(buffer).substr(offset));
                ASSERT_NE(step.status, Parser::Status::error) << c.wire << ": " << parser.error();
                offset += step.consumed;
                // Incomplete ends the feeding for this byte; after a complete reply the loop feeds
                // again at once, and with nothing left that returns incomplete.
                if (step.status == Parser::Status::incomplete) break;
                replies.push_back(describe_reply(parser.take()));
            }
        }
        EXPECT_THAT(replies, ::testing::ElementsAre(c.reply, "+NEXT")) << c.wire;
        // Every byte is consumed exactly once across all the feeds.
        EXPECT_EQ(offset, wire.size());
    }
}

TEST(RespDecoder, RefusesMalformedAndOversizedReplies) {
    std::string deep;
    // 65 nested one-element arrays are one level past the default depth of 64; the 70000-byte
    // lines likewise pass the 65536-byte line limit.
    for (int i = 0; i < 65; ++i) deep += "*1\r\n";
    deep += ":1\r\n";
    std::string long_line = "+";
    long_line.append(70000, 'a');
    long_line += "\r\n";
    const struct {
        std::string wire;
        const char* error;
    } cases[] = {
        {"?x\r\n", "unknown type byte 0x3f"},
        {"\x01\r\n", "unknown type byte 0x01"},
        {"\r\n", "empty line"},
        {":12a\r\n", "bad integer"},
        {":\r\n", "bad integer"},
        {":+-1\r\n", "bad integer"},
        {":99999999999999999999\r\n", "bad integer"},
        {"$abc\r\n", "bad length"},
        {"$-2\r\n", "bad length"},
        {"$+5\r\nhello\r\n", "bad length"},
        {"!-1\r\n", "bad length"},
        {"$5\r\nhelloXY", "string not followed by CRLF"},
        {"$600000000\r\n", "string of 600000000 bytes is over the limit"},
        {"$999999999999999999\r\n", "over the limit"},
        {"*-2\r\n", "bad element count"},
        {"%-1\r\n", "bad element count"},
        {"*99999999\r\n", "aggregate of 99999999 elements is over the limit"},
        {deep, "nested deeper than 64"},
        {"#x\r\n", "bad boolean"},
        {",abc\r\n", "bad double"},
        {",\r\n", "bad double"},
        {"(12a\r\n", "bad big number"},
        {"(\r\n", "bad big number"},
        {"_x\r\n", "bad null"},
        {"=3\r\ntxt\r\n", "verbatim string without its format"},
        {".\r\n", "end of a streamed aggregate outside one"},
        {"*1\r\n.\r\n", "end of a streamed aggregate outside one"},
        {"$?\r\n:1\r\n", "streamed string interrupted"},
        {"$?\r\n;x\r\n", "bad chunk length"},
        {"%?\r\n+a\r\n.\r\n", "streamed map with a key and no value"},
        {std::string(70000, 'a'), "line longer than 65536 bytes"},
        {long_line, "line longer than 65536 bytes"},
    };
    // Only a substring of the error is checked, and the wire is cut to 40 bytes in the message so
    // the 70000-byte cases stay readable.
    for (const auto& c : cases) {
        auto decoded = decode_reply(c.wire);
        ASSERT_FALSE(decoded) << c.wire;
        EXPECT_THAT(decoded.error().message, HasSubstr(c.error)) << c.wire.substr(0, 40);
    }
}

TEST(RespDecoder, LimitsBoundWhatAReplyMayHold) {
    // The element limit counts elements at every depth: *2 holding a *2 of :1 :2 plus :3 is 2 + 2
    // = 4 elements, over 3. The line limit counts the type byte, so +1234567 (8 bytes) reads and
    // +12345678 (9) fails. Streamed chunks of 3 + 2 = 5 bytes are refused, though each chunk alone
    // is within max_bulk 4.
    const Limits small{.max_bulk = 4, .max_elements = 3, .max_depth = 2, .max_line = 8};
    const struct {
        const char* wire;
        const char* error;  // empty: it reads
    } cases[] = {
        {"$4\r\nabcd\r\n", ""},
        {"$5\r\nabcde\r\n", "over the limit"},
        {"$?\r\n;3\r\nabc\r\n;2\r\nde\r\n;0\r\n", "streamed string is over the limit"},
        {"*3\r\n:1\r\n:2\r\n:3\r\n", ""},
        {"*4\r\n", "over the limit"},
        // All elements count, nested ones included.
        {"*2\r\n*2\r\n:1\r\n:2\r\n:3\r\n", "more than 3 elements"},
        {"*?\r\n:1\r\n:2\r\n:3\r\n:4\r\n.\r\n", "more than 3 elements"},
        {"*1\r\n*1\r\n:1\r\n", ""},
        {"*1\r\n*1\r\n*1\r\n:1\r\n", "nested deeper than 2"},
        {"+1234567\r\n", ""},
        {"+12345678\r\n", "line longer than 8 bytes"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_reply(c.wire, small);
        // An empty error string marks a case that must decode.
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(decoded) << c.wire << ": " << decoded.error().message;
        } else {
            ASSERT_FALSE(decoded) << c.wire;
            EXPECT_THAT(decoded.error().message, HasSubstr(c.error)) << c.wire;
        }
    }
}

// A peer that announces a huge aggregate and sends little gets no allocation
// beyond what it actually sent.
TEST(RespDecoder, DoesNotTrustAnnouncedCounts) {
    Parser parser;
    // "*16000000\r\n" is 11 bytes and ":1\r\n" is 4, so consumed 15 means both were read;
    // incomplete means the parser waits for more instead of failing on the announced count.
    const auto step = parser.feed("*16000000\r\n:1\r\n");
    EXPECT_EQ(step.status, Parser::Status::incomplete);
    EXPECT_EQ(step.consumed, 15u);
}

TEST(RespDecoder, StaysFailedUntilReset) {
    Parser parser;
    // After an error, even valid input keeps returning error; only reset() lets the parser read
    // again.
    EXPECT_EQ(parser.feed("?\r\n").status, Parser::Status::error);
    EXPECT_EQ(parser.feed("+OK\r\n").status, Parser::Status::error);
    parser.reset();
    EXPECT_EQ(parser.feed("+OK\r\n").status, Parser::Status::complete);
}

TEST(RespEncoder, WritesCommandsAsArraysOfBulkStrings) {
    // Each word is a bulk string with its byte length, so an empty word is $0 and a\r\nb is $4.
    EXPECT_EQ(encode_command({"GET", "quorvex:x"}), "*2\r\n$3\r\nGET\r\n$9\r\nquorvex:x\r\n");
    EXPECT_EQ(encode_command({"SET", "k", "", "a\r\nb"}), "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n$4\r\na\r\nb\r\n");
    // What the encoder writes, the decoder reads back as the same words.
    auto decoded = decode_reply(encode_command({"HSET", "h", "18446744073709551615", "{\"a\":1}"}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(describe_reply(decoded->first), R"(["HSET", "h", "18446744073709551615", "{\"a\":1}"])");
}

// Decodes a test reply; on failure it marks the test failed and returns a default Reply so the
// caller still runs.
Reply wire(const std::string& text) {
    auto decoded = decode_reply(text);
    EXPECT_TRUE(decoded) << text;
    return decoded ? decoded->first : Reply{};
}

// Text comes from nil (as none), from bulk, simple and verbatim strings (with the format dropped)
// and from integers as their digits. Bytes that are not valid UTF-8, aggregates and booleans are
// errors, and the whole error message is compared.
TEST(ReplyShapes, OptionalText) {
    const struct {
        const char* wire;
        std::optional<std::string> text;
        const char* error;
    } cases[] = {
        {"$-1\r\n", std::nullopt, ""},
        {"_\r\n", std::nullopt, ""},
        {"$3\r\nabc\r\n", "abc", ""},
        {"$0\r\n\r\n", "", ""},
        {"+OK\r\n", "OK", ""},
        {"=7\r\ntxt:abc\r\n", "abc", ""},
        {":5\r\n", "5", ""},
        {"$2\r\n\xff\xfe\r\n", std::nullopt, "the reply is not valid UTF-8"},
        {"*0\r\n", std::nullopt, "a reply of type array cannot be read as text"},
        {"%0\r\n", std::nullopt, "a reply of type map cannot be read as text"},
        {"~0\r\n", std::nullopt, "a reply of type set cannot be read as text"},
        {"#t\r\n", std::nullopt, "a reply of type boolean cannot be read as text"},
    };
    for (const auto& c : cases) {
        auto text = reply_to_optional_text(wire(c.wire));
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(text) << c.wire << ": " << text.error().message;
            EXPECT_EQ(*text, c.text) << c.wire;
        } else {
            ASSERT_FALSE(text) << c.wire;
            EXPECT_EQ(text.error().message, c.error);
        }
    }
}

// Pairs come in order from a map or from a flat array of even length, and a nil array gives no
// pairs. An odd length, a nil value, bytes that are not valid UTF-8 or a simple string is an
// error.
TEST(ReplyShapes, FieldValuePairsFromMapsAndFlatArrays) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* wire;
        Pairs pairs;
        const char* error;
    } cases[] = {
        {"%2\r\n$1\r\n7\r\n$2\r\n{}\r\n$20\r\n18446744073709551615\r\n$1\r\nx\r\n",
         {{"7", "{}"}, {"18446744073709551615", "x"}},
         ""},
        {"*4\r\n$1\r\n7\r\n$2\r\n{}\r\n$1\r\n8\r\n$0\r\n\r\n", {{"7", "{}"}, {"8", ""}}, ""},
        {"*0\r\n", {}, ""},
        {"%0\r\n", {}, ""},
        {"*-1\r\n", {}, ""},
        {"*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n",
         {},
         "an array of 3 elements cannot be read as field and value pairs"},
        {"*2\r\n$1\r\na\r\n_\r\n", {}, "a reply of type nil cannot be read as a value"},
        {"%1\r\n$1\r\n\xff\r\n$1\r\nv\r\n", {}, "the reply is not valid UTF-8"},
        {"+OK\r\n", {}, "a reply of type simple-string cannot be read as field and value pairs"},
    };
    for (const auto& c : cases) {
        auto pairs = reply_to_pairs(wire(c.wire));
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(pairs) << c.wire << ": " << pairs.error().message;
            EXPECT_EQ(*pairs, c.pairs) << c.wire;
        } else {
            ASSERT_FALSE(pairs) << c.wire;
            EXPECT_EQ(pairs.error().message, c.error);
        }
    }
}

TEST(ReplyShapes, OptionalTextsOnePerElement) {
    using Texts = std::vector<std::optional<std::string>>;
    // Each element is read on its own, with $-1 and _ both giving nullopt in its place; a reply
    // that is not an array, or one bad element, fails the whole call.
    auto texts = reply_to_optional_texts(wire("*3\r\n$1\r\na\r\n$-1\r\n$1\r\nb\r\n"));
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, (Texts{"a", std::nullopt, "b"}));

    auto resp3 = reply_to_optional_texts(wire("*2\r\n_\r\n$1\r\nc\r\n"));
    ASSERT_TRUE(resp3);
    EXPECT_EQ(*resp3, (Texts{std::nullopt, "c"}));

    auto refused = reply_to_optional_texts(wire("+OK\r\n"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a reply of type simple-string cannot be read as a list of texts");

    auto not_text = reply_to_optional_texts(wire("*1\r\n$1\r\n\xff\r\n"));
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().message, "the reply is not valid UTF-8");
}

}  // namespace
}  // namespace quorvex::redis
