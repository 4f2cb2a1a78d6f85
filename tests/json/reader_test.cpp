/*
 * Tests the JSON reader. parse_tree must refuse bad text with an exact message ending in line and
 * column, decode escapes and integers at the edges of 64 bits, and stop deep nesting, which
 * Reader::skip_value must also stop. A seeded Generator builds random texts and damages half of
 * them, and parse_tree must agree with nlohmann::json on each one. from_json is checked to round
 * decimals once at float and double width against std::from_chars, and to refuse float values
 * beyond the range.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "json/tree.hpp"

namespace quorvex::json {
namespace {

TEST(JsonReader, SyntaxErrorsCarryLineAndColumn) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{\"a\":1,\n\"b\" 2}", "expected `:` at line 2 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 1"},
        {"01", "invalid number at line 1 column 1"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul1", "expected ident at line 1 column 3"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 1"},
        {"[1] [2]", "trailing characters at line 1 column 5"},
    };
    for (const auto& c : cases) {
        auto r = parse_tree(c.text);
        // ASSERT stops at the first text that is wrongly accepted, so error() is never read from a
        // success.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}

TEST(JsonReader, StringsAndNumbers) {
    auto r = parse_tree(R"(["a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", -0, 18446744073709551615, -9223372036854775808,
                           18446744073709551616, 1E2, 1e-400, "é"])");
    ASSERT_TRUE(r) << r.error().message;
    const auto& v = *r;
    EXPECT_EQ(v[0].get<std::string>(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(v[2].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(v[3].get<std::int64_t>(), INT64_MIN);
    // 18446744073709551616 is 2^64, one past uint64 max, so it is kept as a float rather than
    // refused.
    EXPECT_TRUE(v[4].is_number_float());
    EXPECT_EQ(v[5].get<double>(), 100.0);
    // 1e-400 is below the smallest double and rounds to zero, while 1e400 in the error table is
    // refused as out of range.
    EXPECT_EQ(v[6].get<double>(), 0.0);
    EXPECT_EQ(dump_tree(v[0]), R"("a\"\\/\b\f\n\r\té😀")");
}

TEST(JsonReader, NestingIsBounded) {
    // Only opening brackets: the depth limit trips long before the input ends, so the error is the
    // recursion limit and not EOF.
    std::string deep(100000, '[');
    auto r = parse_tree(deep);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, testing::StartsWith("recursion limit exceeded"));
    // Skipping an unknown key's value is bounded the same way.
    const std::string wrapped = "{\"x\":" + deep + "}";
    Reader reader(wrapped);
    EXPECT_FALSE(reader.skip_value());
}

// Random JSON texts, well-formed and then damaged, read by our reader and by
// nlohmann-json: both must accept or both reject, and agree on the value.
class Generator {
public:
    // Seeded mt19937, so every run builds the same corpus and a failing text can be reproduced.
    explicit Generator(unsigned seed) : rng_(seed) {}

    std::string value(int depth) {
        // Past depth 4 only choices 0 to 4 are drawn, which are all scalars, so the recursion
        // always ends.
        switch (pick(depth > 4 ? 5 : 7)) {
        case 0: return "null";
        case 1: return pick(2) ? "true" : "false";
        case 2: return number();
        case 3: return string();
        // A 32-bit draw minus 2^31 yields integers from -2^31 to 2^31-1, which covers both signs.
        case 4: return std::to_string(static_cast<std::int64_t>(rng_()) - (1LL << 31));
        case 5: {
            std::string s = "[" + ws();
            int n = pick(4);
            for (int i = 0; i < n; ++i) s += (i ? "," + ws() : "") + value(depth + 1) + ws();
            return s + "]";
        }
        default: {
            std::string s = "{" + ws();
            int n = pick(4);
            // Keys come from the string pool, which lists "mac" twice, so objects can repeat a key
            // and both parsers must treat that alike.
            for (int i = 0; i < n; ++i) s += (i ? "," : "") + ws() + string() + ws() + ":" + ws() + value(depth + 1);
            return s + ws() + "}";
        }
        }
    }

    // Makes 1 to 3 single-byte edits: a delete, an insert or an overwrite at a random position.
    // The loop stops early if deletes empty the string.
    std::string damage(std::string s) {
        static const char kBytes[] = "{}[],:\"\\-+.eE0123456789 \ntfnul\x01\xC3\xA9\xFF";
        int edits = 1 + pick(3);
        for (int i = 0; i < edits && !s.empty(); ++i) {
            std::size_t at = rng_() % s.size();
            // sizeof kBytes - 1 leaves out the terminating NUL, so that byte is never written.
            char b = kBytes[rng_() % (sizeof kBytes - 1)];
            switch (pick(3)) {
            case 0: s.erase(at, 1); break;
            case 1: s.insert(s.begin() + at, b); break;
            default: s[at] = b;
            }
        }
        return s;
    }

    int pick(int n) { return static_cast<int>(rng_() % n); }

private:
    std::string ws() {
        static const char* kWs[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
        return kWs[pick(7)];
    }
    std::string number() {
        // The pool mixes edge values: a 24-digit integer, one below int64 min, uint64 max, the
        // smallest double and float max.
        static const char* kNumbers[] = {"0", "-0", "1.5", "-2.25e3", "1E-7", "123456789012345678901234",
                                         "0.1", "3.4028235e38", "-9223372036854775809", "18446744073709551615",
                                         "5e-324", "1e308", "7.0"};
        return kNumbers[pick(13)];
    }
    std::string string() {
        static const char* kStrings[] = {R"("")", R"("a")", R"("mac")", R"("\u00e9\n")", "\"\xE4\xB8\xAD\"",
                                         R"("\ud83d\ude00")", R"("q\"uote")", R"("mac")"};
        return kStrings[pick(8)];
    }
    std::mt19937 rng_;
};

TEST(JsonReader, AgreesWithNlohmannOnACorpus) {
    Generator gen(20261213);
    int accepted = 0, rejected = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = gen.value(0);
        // Odd iterations are damaged, so about half the texts are broken.
        if (i % 2) text = gen.damage(text);
        auto ours = parse_tree(text);
        // With exceptions off, nlohmann returns a discarded value on failure, which stands for
        // rejection here.
        nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
        ASSERT_EQ(static_cast<bool>(ours), !theirs.is_discarded())
            << text << "\nours: " << (ours ? "accepted" : ours.error().message);
        if (ours) {
            ASSERT_EQ(*ours, theirs) << text;
            ++accepted;
        } else {
            ++rejected;
        }
    }
    // The corpus must exercise both sides.
    EXPECT_GT(accepted, 5000);
    // The thresholds catch a generator change that yields almost only valid or only broken texts.
    EXPECT_GT(rejected, 2000);
}

// Decimals are read at the field's own width with one rounding, whether the
// short road (exact digits over an exact power of ten) or the text's parse
// serves them: the same value as a correctly rounding parse of the text.
TEST(JsonReader, DecimalsRoundOnceAtTheirWidth) {
    std::mt19937_64 rng(20261213);
    for (int i = 0; i < 200000; ++i) {
        const int digits = 1 + static_cast<int>(rng() % 20);
        std::string text = rng() % 4 == 0 ? "-" : "";
        std::string all;
        for (int d = 0; d < digits; ++d) all.push_back(static_cast<char>('0' + rng() % 10));
        // find_first_not_of returns npos for all zeros, and the min with size-1 keeps one digit:
        // "0047" becomes "47", "000" becomes "0".
        all.erase(0, std::min(all.find_first_not_of('0'), all.size() - 1));
        const std::size_t point = 1 + rng() % all.size();
        text.append(all, 0, point);
        text += '.';
        // When the point falls after the last digit, one more digit is added, so no text ends in a
        // bare point; the error table shows "1." is refused.
        if (point >= all.size()) text += std::to_string(rng() % 10);
        else text.append(all, point);
        // One text in eight gets an exponent from -20 to 19.
        if (rng() % 8 == 0) {
            text += 'e';
            text += std::to_string(static_cast<int>(rng() % 40) - 20);
        }

        double expected_double = 0;
        float expected_float = 0;
        std::from_chars(text.data(), text.data() + text.size(), expected_double);
        // Beyond the 32-bit range (or below it) the reader has its own rule.
        if (std::from_chars(text.data(), text.data() + text.size(), expected_float).ec != std::errc()) continue;
        const auto as_double = from_json<double>(text);
        const auto as_float = from_json<float>(text);
        ASSERT_TRUE(as_double && as_float) << text;
        // Bit patterns are compared rather than values, so a sign difference in zero or a one-ulp
        // miss fails.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*as_double), std::bit_cast<std::uint64_t>(expected_double)) << text;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(*as_float), std::bit_cast<std::uint32_t>(expected_float)) << text;
    }
}

// A number beyond the type's range would be kept as infinity and written back
// as null, which a plain float field does not read: it is refused where it is
// read. Below the range it rounds to zero as usual.
TEST(JsonReader, NumbersBeyondTheFloatRangeAreRefused) {
    // 3.4e38 is below float max (about 3.4028235e38), but -1e39 is not, and the error names that
    // element.
    const auto too_large = from_json<std::vector<float>>("[1,3.4e38,-1e39]");
    ASSERT_FALSE(too_large);
    EXPECT_THAT(too_large.error().message, ::testing::StartsWith("invalid value: floating point `-1e39`, expected f32"));
    // This 50-digit integer is about 1e50, far above float max, so it is refused as -1e39 is.
    EXPECT_FALSE(from_json<float>("99999999999999999999999999999999999999999999999995"));
    ASSERT_TRUE(from_json<float>("3.4e38"));
    ASSERT_TRUE(from_json<double>("1e39"));
    EXPECT_EQ(*from_json<double>("1e39"), 1e39);
    // 1e-50 is below the smallest float and rounds to zero instead of being refused.
    EXPECT_EQ(*from_json<float>("1e-50"), 0.0f);
}

}  // namespace
}  // namespace quorvex::json
