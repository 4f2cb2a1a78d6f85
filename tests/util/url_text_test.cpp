#include "util/url_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quorvex::util {
namespace {

// Every form in which the URL readers take a password, with the marker as the
// password (or around the characters that cut a URL): the masked text never
// holds the marker, and keeps everything else.
TEST(UriMask, NoPasswordFormSurvives) {
    const struct {
        std::string text;
        std::string masked;
    } cases[] = {
        {"redis://user:pw0marker@127.0.0.1:6379/?protocol=resp3", "redis://user:***@127.0.0.1:6379/?protocol=resp3"},
        {"redis://:pw0marker@127.0.0.1", "redis://:***@127.0.0.1"},
        // Every node of a cluster list.
        {"redis://a:pw0marker@127.0.0.1:7000,redis://b:pw0marker@127.0.0.1:7001,redis://127.0.0.1:7002",
         "redis://a:***@127.0.0.1:7000,redis://b:***@127.0.0.1:7001,redis://127.0.0.1:7002"},
        // Local sockets take the password in the query.
        {"redis+unix:///run/redis.sock?db=2&pass=pw0marker&protocol=3",
         "redis+unix:///run/redis.sock?db=2&pass=***&protocol=3"},
        {"unix:///run/redis.sock?p%61ss=pw0marker", "unix:///run/redis.sock?p%61ss=***"},
        // Raw characters that end the user part for a URL reader.
        {"redis://u:pw0marker/pw0marker@127.0.0.1", "redis://u:***@127.0.0.1"},
        {"redis://u:pw0marker#pw0marker@127.0.0.1", "redis://u:***@127.0.0.1"},
        {"redis://u:pw0marker?pw0marker@127.0.0.1", "redis://u:***@127.0.0.1"},
        {"redis://u:pw0marker@pw0marker@127.0.0.1", "redis://u:***@127.0.0.1"},
        {"redis://u:pw0marker,pw0marker@127.0.0.1,redis://127.0.0.2", "redis://u:***@127.0.0.1,redis://127.0.0.2"},
        {"redis://u:pw0marker://pw0marker@127.0.0.1", "redis://u:***@127.0.0.1"},
        // The database URI's parts, ClickHouse's query password included.
        {"clickhouse://default:pw0marker@127.0.0.1:8123/hist?cluster=c1|redirect+mqtt://:pw0marker@127.0.0.1:1883/"
         "?topic=t",
         "clickhouse://default:***@127.0.0.1:8123/hist?cluster=c1|redirect+mqtt://:***@127.0.0.1:1883/?topic=t"},
        {"http://127.0.0.1:8123/?password=pw0marker&user=u", "http://127.0.0.1:8123/?password=***&user=u"},
        {"http://127.0.0.1:8123/?PassWord=pw0marker#pw0marker", "http://127.0.0.1:8123/?PassWord=***"},
        {"clickhouse://h/?p%61ssword=pw0marker&x=1", "clickhouse://h/?p%61ssword=***&x=1"},
        {"mqtt://gw:pw0marker@127.0.0.1:1883/?client_id=qx", "mqtt://gw:***@127.0.0.1:1883/?client_id=qx"},
        // Written without a scheme: the user part and the query are the same.
        {"u:pw0marker@127.0.0.1:6379", "u:***@127.0.0.1:6379"},
        {"bob:pw0marker@127.0.0.1:1883?client_id=qx&topic=a/b", "bob:***@127.0.0.1:1883?client_id=qx&topic=a/b"},
        {"127.0.0.1:6379?password=pw0marker", "127.0.0.1:6379?password=***"},
        {":pw0marker@127.0.0.1", ":***@127.0.0.1"},
        {"//u:pw0marker@127.0.0.1", "//u:***@127.0.0.1"},
        {"u:pw0marker://pw0marker@127.0.0.1", "u:***@127.0.0.1"},
        {"u:pw0marker@127.0.0.1,redis://v:pw0marker@127.0.0.2", "u:***@127.0.0.1,redis://v:***@127.0.0.2"},
        // A list without schemes is masked as one URI: a host is hidden with the passwords.
        {"u:pw0marker@127.0.0.1:7000,u:pw0marker@127.0.0.1:7001", "u:***@127.0.0.1:7001"},
        {"127.0.0.1:6379", "127.0.0.1:6379"},
        {"u@127.0.0.1:6379", "u@127.0.0.1:6379"},
        // Nothing to hide.
        {"mqtt://agps:@h:1883", "mqtt://agps:@h:1883"},
        {"redis://127.0.0.1:6379/0?protocol=resp3", "redis://127.0.0.1:6379/0?protocol=resp3"},
        {"http://h/?password=&passes=1", "http://h/?password=&passes=1"},
        {"", ""},
        {"not a uri: pass=x", "not a uri: pass=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string masked = mask_uri_credentials(c.text);
        EXPECT_EQ(masked, c.masked);
        EXPECT_EQ(masked.find("pw0marker"), std::string::npos);
    }
}

}  // namespace
}  // namespace quorvex::util
