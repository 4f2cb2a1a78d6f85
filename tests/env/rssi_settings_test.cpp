#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "env/rssi_settings.hpp"

namespace quorvex::env {
namespace {

using Conditions = decltype(RssiBeaconSettings::conditions);
using Thresholds = decltype(RssiBeaconSettings::reliability_thresholds);

TEST(RssiSettingsText, ReadsConditionsThresholdsAndMaximum) {
    struct Case {
        const char* text;
        RssiBeaconSettings expected;
    };
    const Case cases[] = {
        {"3:-90;-90,-80;2", {Conditions{{3, -90}}, Thresholds{-90, -80}, 2}},
        {"2:-85,1:-78;-85,-78,-70;3", default_rssi_settings()},
        {"2:-85,1:-78;-85,-78,-70;3;x", default_rssi_settings()},  // parts after the third are ignored
        {"2:-85;-85;3", {Conditions{{2, -85}}, Thresholds{-85}, 3}},
        {"+2:+10;+5,-128,127;+255", {Conditions{{2, 10}}, Thresholds{5, -128, 127}, 255}},
        {"2:-85:whatever:else;-85;0", {Conditions{{2, -85}}, Thresholds{-85}, 0}},  // past the second colon
        {"18446744073709551615:0;0;1", {Conditions{{18446744073709551615ULL, 0}}, Thresholds{0}, 1}},
    };
    for (const auto& c : cases) {
        auto settings = parse_rssi_settings_text(c.text);
        ASSERT_TRUE(settings) << c.text << ": " << settings.error().message;
        EXPECT_EQ(*settings, c.expected) << c.text;
    }
}

TEST(RssiSettingsText, DefaultIsTheDocumentedText) {
    const RssiBeaconSettings d = default_rssi_settings();
    EXPECT_EQ(d.conditions, (Conditions{{2, -85}, {1, -78}}));
    EXPECT_EQ(d.reliability_thresholds, (Thresholds{-85, -78, -70}));
    EXPECT_EQ(d.max_reliability, 3);
}

TEST(RssiSettingsText, MalformedTextsAreErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"2:-85,1:-78;-85,-78,-70", "expected conditions;thresholds;maximum, found 2 parts"},
        {"", "expected conditions;thresholds;maximum, found 1 part"},
        {"2;-85;3", "condition \"2\" has no ':'"},
        {"2:-85 ;-85;3", "condition rssi \"-85 \": invalid digit found in string"},
        {";-85;3", "condition \"\" has no ':'"},
        {"2:-85,;-85;3", "condition \"\" has no ':'"},
        {"2:-85;;3", "reliability threshold \"\": cannot parse integer from empty string"},
        {"2:-85;-85,;3", "reliability threshold \"\": cannot parse integer from empty string"},
        {"2:-85;-85;", "maximum reliability \"\": cannot parse integer from empty string"},
        {":-85;-85;3", "condition count \"\": cannot parse integer from empty string"},
        {"2:;-85;3", "condition rssi \"\": cannot parse integer from empty string"},
        {"-2:-85;-85;3", "condition count \"-2\": invalid digit found in string"},
        {"2:-129;-85;3", "condition rssi \"-129\": number too small to fit in target type"},
        {"2:-85;128;3", "reliability threshold \"128\": number too large to fit in target type"},
        {"2:-85;-85;256", "maximum reliability \"256\": number too large to fit in target type"},
        {"2:-85;-85;-0", "maximum reliability \"-0\": invalid digit found in string"},
        {" 2:-85;-85;3", "condition count \" 2\": invalid digit found in string"},
        {"2:-85;-85;3\n", "maximum reliability \"3\n\": invalid digit found in string"},
        {"2:-85;-85;3,4", "maximum reliability \"3,4\": invalid digit found in string"},
        {"0x2:-85;-85;3", "condition count \"0x2\": invalid digit found in string"},
    };
    for (const auto& [text, message] : cases) {
        auto settings = parse_rssi_settings_text(text);
        ASSERT_FALSE(settings) << '"' << text << '"';
        EXPECT_EQ(settings.error().message, message) << '"' << text << '"';
    }
}

class RssiSettingsVariable : public testing::Test {
protected:
    static constexpr const char* kVariable = "QXD_RSSI_SETTINGS";
    void SetUp() override {
        if (const char* value = std::getenv(kVariable)) saved_ = value;
        unsetenv(kVariable);
    }
    void TearDown() override {
        if (saved_) {
            setenv(kVariable, saved_->c_str(), 1);
        } else {
            unsetenv(kVariable);
        }
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(RssiSettingsVariable, UnsetOrNotUtf8GivesTheDefault) {
    auto unset = parse_rssi_settings(kVariable);
    ASSERT_TRUE(unset);
    EXPECT_EQ(*unset, default_rssi_settings());

    setenv(kVariable, "3:-90;-90;\xff", 1);
    auto not_utf8 = parse_rssi_settings(kVariable);
    ASSERT_TRUE(not_utf8);
    EXPECT_EQ(*not_utf8, default_rssi_settings());
}

TEST_F(RssiSettingsVariable, SetValueIsParsedAndErrorsNameTheVariable) {
    setenv(kVariable, "3:-90;-90,-80;2", 1);
    auto settings = parse_rssi_settings(kVariable);
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings, (RssiBeaconSettings{Conditions{{3, -90}}, Thresholds{-90, -80}, 2}));

    setenv(kVariable, "", 1);
    auto empty = parse_rssi_settings(kVariable);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message,
              "invalid value for QXD_RSSI_SETTINGS: expected conditions;thresholds;maximum, found 1 part");
}

}  // namespace
}  // namespace quorvex::env
