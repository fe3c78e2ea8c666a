/*
 * Unit tests for port parsing, the words that an environment flag accepts, and how unset or
 * non-UTF-8 variables read.
 */
#include <gtest/gtest.h>

#include "quib/env.h"

namespace quib {
namespace {

TEST(ParsePort, Table) {
    struct Case {
        std::optional<std::string_view> text;
        uint16_t port;
    };
    const Case cases[] = {
        {"8080", 8080}, {"+8080", 8080}, {"0", 0},       {"65535", 65535}, {"-1", 8888},
        {"80a", 8888},  {" 8080", 8888}, {"65536", 8888}, {"", 8888},       {"+", 8888},
        {"-", 8888},    {"++80", 8888},  {std::nullopt, 8888}, {"99999999999999999999", 8888},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.value_or("<unset>")));
        // Only digits with at most one leading plus, within 0 to 65535, give a port. Every other
        // text, the unset case included, yields the default 8888.
        EXPECT_EQ(parse_port(c.text), c.port);
    }
    EXPECT_EQ(parse_port("x", 443), 443);
}

TEST(EnvFlag, Table) {
    struct Case {
        std::string_view value;
        bool on;
    };
    const Case cases[] = {
        {"1", true}, {"TRUE", true}, {"  yes  ", true}, {"On", true}, {"\ttrue\n", true},
        {"0", false}, {"no", false}, {"", false},        {"2", false}, {"y", false}, {"o n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        // Case is ignored and surrounding whitespace is trimmed, but inner spaces and
        // abbreviations such as "y" turn the flag off.
        EXPECT_EQ(flag_value(c.value), c.on);
    }
}

TEST(EnvFlag, UnsetAndNonUtf8AreOff) {
    ::unsetenv("QUIB_TEST_FLAG");
    EXPECT_FALSE(env_flag("QUIB_TEST_FLAG"));
    ::setenv("QUIB_TEST_FLAG", "on", 1);
    EXPECT_TRUE(env_flag("QUIB_TEST_FLAG"));
    ::setenv("QUIB_TEST_FLAG", "on\xFF", 1);
    // A value that holds a non-UTF-8 byte reads as absent.
    EXPECT_FALSE(env_text("QUIB_TEST_FLAG").has_value());
    ::unsetenv("QUIB_TEST_FLAG");
}

}  // namespace
}  // namespace quib
