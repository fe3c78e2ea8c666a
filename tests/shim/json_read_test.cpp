/*
 * Tests the JSON reader built on simdjson's DOM parser. Integers too large for 64 bits are read as
 * floating point instead of failing the parse, while other invalid input still fails. The reader's
 * accessors are also covered: field lookup that chains through absent values, token counts limited
 * to non-negative 64-bit integers, string reading, and Unicode-aware whitespace trimming. Each
 * case uses a fresh parser.
 */
#include <gtest/gtest.h>

#include "quib/json_read.h"

namespace quib {
namespace {

TEST(ParseJson, IntegersBeyond64BitsReadAsFloatingPoint) {
    struct Case {
        const char* name;
        std::string_view json;
        bool valid;
        std::string_view key;
        simdjson::dom::element_type type;
    };
    using T = simdjson::dom::element_type;
    // The first row stays invalid although "a" alone would parse, because only oversized integers
    // are widened and an out-of-range exponent is not. Boundaries: the u64 maximum stays UINT64
    // and one more becomes DOUBLE; the i64 minimum stays INT64 and one below it becomes DOUBLE.
    const Case cases[] = {
        {"exponent out of range stays invalid", R"({"a":18446744073709551615,"b":1e999999})", false, "a", T::UINT64},
        {"u64 maximum", R"({"a":18446744073709551615})", true, "a", T::UINT64},
        {"above u64", R"({"a":18446744073709551616})", true, "a", T::DOUBLE},
        {"below i64", R"({"a":-9223372036854775809})", true, "a", T::DOUBLE},
        {"i64 minimum", R"({"a":-9223372036854775808})", true, "a", T::INT64},
        {"long fraction untouched", R"({"a":1.123456789012345678901234567890,"b":123456789012345678901234})", true,
         "a", T::DOUBLE},
        {"digits inside strings untouched",
         R"({"s":"123456789012345678901234 \"99999999999999999999\"","b":[99999999999999999999]})", true, "s",
         T::STRING},
        {"leading zeros stay invalid", R"({"a":0123456789012345678901234})", false, "a", T::DOUBLE},
        {"exponent with sign", R"({"a":1e-5,"b":-123456789012345678901234})", true, "a", T::DOUBLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simdjson::dom::parser parser;
        auto value = parse_json(parser, c.json);
        ASSERT_EQ(value.has_value(), c.valid);
        // For invalid rows the type column is never checked.
        if (!c.valid) continue;
        auto field = json_field(*value, c.key);
        ASSERT_TRUE(field.has_value());
        EXPECT_EQ(field->type(), c.type);
    }
}

TEST(ParseJson, StringContentsSurviveWidening) {
    simdjson::dom::parser parser;
    // The escaped quote and digit inside "s" must come through unchanged after widening. "n"
    // exceeds u64 and becomes a double, so it has no token count.
    auto value = parse_json(parser, R"({"s":"a\"1","n":99999999999999999999})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(json_string(json_field(*value, "s")), "a\"1");
    EXPECT_FALSE(json_token_count(json_field(*value, "n")).has_value());
}

TEST(JsonField, LastDuplicateWinsAndNonObjectsYieldNothing) {
    simdjson::dom::parser parser;
    // With a duplicate key the last value, 2, is the one found. json_field takes the result of an
    // earlier lookup, so a lookup through an array or a missing key gives nothing rather than
    // failing.
    auto value = parse_json(parser, R"({"a":1,"a":2,"arr":[{"a":3}]})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(json_token_count(json_field(*value, "a")), 2u);
    EXPECT_FALSE(json_field(json_field(*value, "arr"), "a").has_value());
    EXPECT_FALSE(json_field(json_field(*value, "missing"), "a").has_value());
}

TEST(JsonTokenCount, OnlyNonNegative64BitIntegers) {
    struct Case {
        std::string_view json;
        std::optional<uint64_t> count;
    };
    // Only non-negative integers that fit in 64 bits count. 1.0 and 1e2 are floating point, and
    // strings, null, booleans, arrays and objects give nothing.
    const Case cases[] = {
        {"0", 0u},       {"7", 7u},          {"18446744073709551615", UINT64_MAX},
        {"-1", {}},      {"1.0", {}},        {"1e2", {}},
        {"\"7\"", {}},   {"null", {}},       {"true", {}},
        {"[7]", {}},     {"{}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        simdjson::dom::parser parser;
        auto value = parse_json(parser, c.json);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(json_token_count(value), c.count);
    }
}

TEST(TrimWhitespace, Table) {
    struct Case {
        std::string_view text, trimmed;
    };
    // Both ends lose ASCII whitespace, including \v and \f, and the multi-byte UTF-8 whitespace
    // shown. A sequence that is not White_Space is kept. Invalid bytes at the ends stop the trim,
    // so the spaces inside them stay.
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\xC2\xA0" "x" "\xE3\x80\x80", "x"},
        {"\xE2\x80\xA8" "x" "\xE2\x80\x8A\xC2\x85", "x"},
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not White_Space
        {"\xFF x \xFF", "\xFF x \xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(trim_whitespace(c.text), c.trimmed);
    }
    // trimmed_nonempty gives nullopt when nothing is left after trimming.
    EXPECT_EQ(trimmed_nonempty(" \xC2\xA0 "), std::nullopt);
    EXPECT_EQ(trimmed_nonempty(" m "), "m");
}

}  // namespace
}  // namespace quib
