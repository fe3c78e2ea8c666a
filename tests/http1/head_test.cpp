// Header lookup and the accept-encoding rewrite.
#include "http1/head.h"

#include <gtest/gtest.h>

namespace quib {
namespace {

// The cases pin down find_header's rules. Names match in any case and values are trimmed of
// surrounding spaces. The first matching line wins, and the request line is never read as a
// header. Scanning stops at the first empty line, and bare LF line ends behave like CR LF.
TEST(FindHeader, WalksHeaderLinesOnly) {
    struct Case {
        const char* name;
        std::string head;
        const char* header;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"case-insensitive, trimmed", "GET / HTTP/1.1\r\nContent-TYPE :  text/plain \r\n\r\n", "content-type", "text/plain"},
        {"first of two", "GET / HTTP/1.1\r\nX: 1\r\nx: 2\r\n\r\n", "x", "1"},
        {"request line is not a header", "content-length: 5\r\nHost: a\r\n\r\n", "content-length", std::nullopt},
        {"stops at the empty line", "GET / HTTP/1.1\r\nHost: a\r\n\r\nX: body\r\n", "x", std::nullopt},
        {"bare line feeds", "GET / HTTP/1.1\nX: lf\n\n", "x", "lf"},
        {"line without colon skipped", "GET / HTTP/1.1\r\nnocolon\r\nX: y\r\n\r\n", "x", "y"},
        {"value keeps later colons", "GET / HTTP/1.1\r\nHost: a:443\r\n\r\n", "host", "a:443"},
        {"absent", "GET / HTTP/1.1\r\n\r\n", "x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // find_header returns an optional view; copying it into an optional string lets present
        // and absent results both compare against the case's expected value in a single EXPECT_EQ.
        auto value = find_header(c.head, c.header);
        EXPECT_EQ(value ? std::optional<std::string>(std::string(*value)) : std::nullopt, c.value);
    }
}

// When metered, every line whose name is exactly accept-encoding in any case is dropped. A space
// before the colon makes the name differ, so that line stays. One lower-case "accept-encoding:
// identity" line is then added just before the empty line. A head without its empty line, or any
// unmetered head, is sent byte for byte as received.
TEST(AcceptEncodingRewrite, OnlyMeteredHeadsAndOnlyExactNames) {
    struct Case {
        const char* name;
        bool metered;
        std::string head;
        std::string sent;
    };
    const Case cases[] = {
        {"metered: the line is replaced at the end", true,
         "POST /v1/messages HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip, br\r\nX: 1\r\n\r\n",
         "POST /v1/messages HTTP/1.1\r\nHost: a\r\nX: 1\r\naccept-encoding: identity\r\n\r\n"},
        {"metered: two lines both dropped", true,
         "GET / HTTP/1.1\r\naccept-encoding: gzip\r\nHost: a\r\nACCEPT-ENCODING: br\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a\r\naccept-encoding: identity\r\n\r\n"},
        {"metered: a space before the colon keeps the line", true,
         "GET / HTTP/1.1\r\nAccept-Encoding : gzip\r\n\r\n",
         "GET / HTTP/1.1\r\nAccept-Encoding : gzip\r\naccept-encoding: identity\r\n\r\n"},
        {"metered: no accept-encoding still gets identity", true,
         "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a\r\naccept-encoding: identity\r\n\r\n"},
        {"metered: a head without its empty line is sent as received", true,
         "GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n",
         "GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n"},
        {"unmetered: unchanged", false,
         "GET / HTTP/1.1\r\nAccept-Encoding: gzip, br\r\n\r\n",
         "GET / HTTP/1.1\r\nAccept-Encoding: gzip, br\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prepare_request_head(c.head, c.metered), c.sent);
    }
}

}  // namespace
}  // namespace quib
