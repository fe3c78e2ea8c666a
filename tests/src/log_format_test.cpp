/*
 * Table tests for the log formatting helpers. redact_path hides the value of each query parameter
 * named exactly key and leaves everything else as it was. The debug helpers print an optional as
 * None or Some(...), a string quoted and escaped, and a list in brackets.
 */
#include <gtest/gtest.h>

#include "exchange/log_format.h"

namespace quib {
namespace {

TEST(RedactPath, Table) {
    struct Case {
        std::string_view path;
        std::string_view logged;
    };
    // Only a parameter named exactly "key" after the "?" is redacted, each time it appears and
    // even when its value is empty. Names that merely contain key, or differ in case, are left
    // alone, as are a key without "=" and a "key=" in the path itself.
    const Case cases[] = {
        {"/v1beta/models/gemini-pro:generateContent?key=AIzaSECRET",
         "/v1beta/models/gemini-pro:generateContent?key=REDACTED"},
        {"/m:streamGenerateContent?alt=sse&key=AIza123&x=1", "/m:streamGenerateContent?alt=sse&key=REDACTED&x=1"},
        {"/a?key=", "/a?key=REDACTED"},
        {"/a?key=1&key=2", "/a?key=REDACTED&key=REDACTED"},
        {"/a?apikey=1&monkey=2&KEY=3", "/a?apikey=1&monkey=2&KEY=3"},
        {"/a?key", "/a?key"},
        {"/key=1", "/key=1"},
        {"/a?&&key=x&", "/a?&&key=REDACTED&"},
        {"/v1/messages", "/v1/messages"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(redact_path(c.path), c.logged);
    }
}

TEST(DebugForm, Table) {
    EXPECT_EQ(debug_optional(std::optional<std::string>()), "None");
    EXPECT_EQ(debug_optional(std::optional<std::string>("POST")), "Some(\"POST\")");
    EXPECT_EQ(debug_optional(std::optional<uint64_t>(429)), "Some(429)");
    EXPECT_EQ(debug_quoted("a\"b\\c\nd\te\x01\x7f\xC3\xA9"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}\xC3\xA9\"");
    EXPECT_EQ(debug_list({}), "[]");
    EXPECT_EQ(debug_list({"grep", "unknown"}), "[\"grep\", \"unknown\"]");
}

}  // namespace
}  // namespace quib
