/*
 * Tests the response-head parser, whose result is a variant of a complete head, a need for more
 * bytes, or a rejection, together with the flag summary built from a head. outcome_of collapses
 * the variant so that table rows can name an expected outcome. Each row that parses completely is
 * also re-parsed at every shorter prefix. head_with_fields makes heads with a chosen field count
 * to probe the 64-field limit. Separate tests check trimming of field values, the head length when
 * a body follows, and case-insensitive header lookup.
 */
#include <gtest/gtest.h>

#include <string>

#include "quib/http_head.h"

namespace quib {
namespace {

enum class Outcome { Complete, Partial, Invalid };

// Any alternative other than ResponseHead or HeadPartial counts as Invalid.
Outcome outcome_of(const HeadParse& parsed) {
    if (std::holds_alternative<ResponseHead>(parsed)) return Outcome::Complete;
    if (std::holds_alternative<HeadPartial>(parsed)) return Outcome::Partial;
    return Outcome::Invalid;
}

// head_with_fields(2) gives "HTTP/1.1 200 OK\r\nx-field-0: v\r\nx-field-1: v\r\n\r\n". Names stay
// distinct, so only the count can make 65 invalid.
std::string head_with_fields(size_t count) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i < count; ++i) head += "x-field-" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
}

TEST(HttpHead, OutcomesTable) {
    struct Case {
        std::string_view name;
        std::string input;
        Outcome outcome;
        // status and fields are read only for Complete rows, so the other rows leave them at 0.
        uint16_t status = 0;
        size_t fields = 0;
    };
    const Case cases[] = {
        {"minimal", "HTTP/1.1 200 OK\r\n\r\n", Outcome::Complete, 200, 0},
        {"no reason", "HTTP/1.1 204\r\n\r\n", Outcome::Complete, 204, 0},
        {"empty reason", "HTTP/1.0 404 \r\n\r\n", Outcome::Complete, 404, 0},
        {"bare LF", "HTTP/1.1 200 OK\nA: b\n\n", Outcome::Complete, 200, 1},
        {"fields", "HTTP/1.1 101 Switching\r\nUpgrade: h2c\r\nConnection:Upgrade\r\n\r\n", Outcome::Complete, 101, 2},
        {"64 fields", head_with_fields(64), Outcome::Complete, 200, 64},
        {"65 fields", head_with_fields(65), Outcome::Invalid},
        {"empty", "", Outcome::Partial},
        {"prefix of version", "HTT", Outcome::Partial},
        {"in status", "HTTP/1.1 2", Outcome::Partial},
        {"in reason", "HTTP/1.1 200 O", Outcome::Partial},
        {"after CR", "HTTP/1.1 200 OK\r", Outcome::Partial},
        {"in field", "HTTP/1.1 200 OK\r\nContent-Ty", Outcome::Partial},
        {"before blank line", "HTTP/1.1 200 OK\r\nA: b\r\n", Outcome::Partial},
        {"last CR", "HTTP/1.1 200 OK\r\nA: b\r\n\r", Outcome::Partial},
        {"request line", "GET / HTTP/1.1\r\n\r\n", Outcome::Invalid},
        {"HTTP/2 line", "HTTP/2 200\r\n\r\n", Outcome::Invalid},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", Outcome::Invalid},
        {"four-digit status", "HTTP/1.1 2000\r\n\r\n", Outcome::Invalid},
        {"space before colon", "HTTP/1.1 200 OK\r\nA : b\r\n\r\n", Outcome::Invalid},
        {"empty name", "HTTP/1.1 200 OK\r\n: b\r\n\r\n", Outcome::Invalid},
        {"folded line", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", Outcome::Invalid},
        {"control byte in value", std::string("HTTP/1.1 200 OK\r\nA: b\x01\r\n\r\n"), Outcome::Invalid},
        {"CR without LF", "HTTP/1.1 200 OK\rA: b\r\n\r\n", Outcome::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        HeadParse parsed = parse_http_response_head(c.input);
        // ASSERT skips the field checks and the prefix loop for a row whose outcome is wrong.
        ASSERT_EQ(outcome_of(parsed), c.outcome);
        if (const auto* head = std::get_if<ResponseHead>(&parsed)) {
            EXPECT_EQ(head->status, c.status);
            EXPECT_EQ(head->fields.size(), c.fields);
            // No row has bytes after its blank line, so the head length is the whole input.
            EXPECT_EQ(head->length, c.input.size());
        }
        // Every proper prefix of a valid head needs more bytes.
        if (c.outcome == Outcome::Complete) {
            // The loop starts at 0, so the empty prefix is included. A prefix such as "HTTP/1.1
            // 200 OK\r\n\r" must ask for more rather than be rejected early.
            for (size_t cut = 0; cut < c.input.size(); ++cut) {
                ASSERT_EQ(outcome_of(parse_http_response_head(std::string_view(c.input).substr(0, cut))), Outcome::Partial)
                    << "cut at " << cut;
            }
        }
    }
}

TEST(HttpHead, FieldsAndLengthWithBodyAfter) {
    // The value has two leading spaces and a trailing space and tab, all trimmed away to
    // "text/plain". X-Empty has an empty value. The 4-byte "body" gives length = size - 4.
    const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type:  text/plain \t\r\nX-Empty:\r\n\r\nbody";
    HeadParse parsed = parse_http_response_head(bytes);
    const auto* head = std::get_if<ResponseHead>(&parsed);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->version_minor, 1);
    EXPECT_EQ(head->reason, "OK");
    EXPECT_EQ(head->length, bytes.size() - 4);
    ASSERT_EQ(head->fields.size(), 2u);
    EXPECT_EQ(head->fields[0].name, "Content-Type");
    EXPECT_EQ(head->fields[0].value, "text/plain");
    EXPECT_EQ(head->fields[1].value, "");
    // The name is looked up case-insensitively; a missing field gives nullopt rather than an empty
    // string.
    EXPECT_EQ(find_header(*head, "content-type"), "text/plain");
    EXPECT_EQ(find_header(*head, "content-length"), std::nullopt);
}

TEST(ParseResponseHead, FlagsTable) {
    struct Case {
        std::string_view name;
        std::string head;
        std::optional<uint16_t> status;
        bool event_stream;
        bool json;
        std::optional<bool> chunked;
    };
    // Content types match case-insensitively and ignore parameters. Two Content-Type lines set
    // both flags. chunked is found inside a coding list and regardless of case. Heads that are cut
    // short or over the field limit give no status and no chunked value.
    const Case cases[] = {
        {"event stream", "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\n\r\n", 200, true, false,
         false},
        {"json chunked", "HTTP/1.1 200 OK\r\ncontent-type: application/json; charset=utf-8\r\nTransfer-Encoding: Chunked\r\n\r\n",
         200, false, true, true},
        {"both types", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCONTENT-TYPE: application/json\r\n\r\n", 200,
         true, true, false},
        {"transfer coding list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 200, false, false, true},
        {"html", "HTTP/1.1 503 Busy\r\nContent-Type: text/html\r\n\r\n", 503, false, false, false},
        {"incomplete", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", std::nullopt, false, false,
         std::nullopt},
        {"65 fields", head_with_fields(65), std::nullopt, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ResponseHeadInfo info = parse_response_head(c.head);
        EXPECT_EQ(info.status, c.status);
        EXPECT_EQ(info.event_stream, c.event_stream);
        EXPECT_EQ(info.json, c.json);
        EXPECT_EQ(info.chunked, c.chunked);
    }
}

}  // namespace
}  // namespace quib
