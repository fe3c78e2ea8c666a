/*
 * Checks how os_error maps errno values to an ErrorKind and a message, and how report_conn_error
 * and debug_log write to stderr depending on the debug switch and on whether the connection has an
 * id. Also checks how parse_connect_request reads the host and port from a CONNECT head, and how
 * the key, SPKI and bundle paths follow from a CA path. The logging tests capture stderr through
 * stderr_of, which turns the debug switch back off afterwards so no case leaks into the next.
 */
#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/connect.h"
#include "base/settings.h"
#include "quib/log.h"
#include "quib/result.h"

namespace quib {
namespace {

TEST(OsError, KindFollowsTheErrorNumber) {
    struct Case {
        int err;
        ErrorKind kind;
        std::string_view text;
    };
    // Each text is the system message followed by "(os error N)", and the expected numbers are
    // Linux errno values. EMFILE and ENFILE both become OutOfDescriptors, while ECONNREFUSED has
    // no kind of its own and falls to Other.
    const Case cases[] = {
        {ECONNRESET, ErrorKind::ConnectionReset, "Connection reset by peer (os error 104)"},
        {EPIPE, ErrorKind::BrokenPipe, "Broken pipe (os error 32)"},
        {EMFILE, ErrorKind::OutOfDescriptors, "Too many open files (os error 24)"},
        {ENFILE, ErrorKind::OutOfDescriptors, "Too many open files in system (os error 23)"},
        {ECONNREFUSED, ErrorKind::Other, "Connection refused (os error 111)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Error error = os_error(c.err);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.text, c.text);
    }
}

// Runs `call` with the debug log set to `debug` and returns what it wrote.
template <typename Call>
std::string stderr_of(bool debug, Call call) {
    set_debug_enabled(debug);
    // Capture starts before `call` runs, so everything it writes is caught; GetCapturedStderr ends
    // the capture.
    testing::internal::CaptureStderr();
    call();
    std::string out = testing::internal::GetCapturedStderr();
    // The switch is reset even when a case turned it on, so later tests start with debug off.
    set_debug_enabled(false);
    return out;
}

TEST(ConnErrorLine, OneLineWithThePrefixOfAConnectionThatHasAnId) {
    struct Case {
        std::string_view name;
        Error error;
        std::optional<uint64_t> label;
        bool debug;
        std::string_view line;
    };
    // "[C<id>] " appears only when a label is given. Resets, broken pipes and UnexpectedEof print
    // as "conn closed early", and a reset prints nothing while debug is off. The other errors
    // print as "conn error" even with debug off.
    const Case cases[] = {
        {"error before an id", Error("bad sni"), std::nullopt, false, "[quib-proxy] conn error: bad sni\n"},
        {"error of connection 42", Error("tls_ingest err"), 42, false, "[quib-proxy] [C42] conn error: tls_ingest err\n"},
        {"reset, debug off", os_error(ECONNRESET), 7, false, ""},
        {"reset, debug on", os_error(ECONNRESET), 7, true,
         "[quib-proxy] [C7] conn closed early: Connection reset by peer (os error 104)\n"},
        {"early end before an id", Error("early end of stream", ErrorKind::UnexpectedEof), std::nullopt, true,
         "[quib-proxy] conn closed early: early end of stream\n"},
        {"broken pipe", os_error(EPIPE), 3, true, "[quib-proxy] [C3] conn closed early: Broken pipe (os error 32)\n"},
        // The first line for want of descriptors is written; later ones are
        // counted until the interval passes.
        {"out of descriptors", os_error(EMFILE), 5, false, "[quib-proxy] [C5] conn error: Too many open files (os error 24)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stderr_of(c.debug, [&] { report_conn_error(c.error, c.label); }), c.line);
    }
}

TEST(DebugLog, FormatsTheLineOnlyWhenTheDebugLogIsOn) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        // `made` counts runs of the formatting lambda, which shows debug_log builds its text only
        // when debug is on and never runs the lambda otherwise.
        int made = 0;
        std::string out = stderr_of(on, [&] {
            debug_log([&] {
                ++made;
                // conn_prefix(42, 7) gives the "[C42][S7] " seen in the expected line.
                return conn_prefix(42, 7) + "resp stream 7";
            });
        });
        EXPECT_EQ(made, on ? 1 : 0);
        EXPECT_EQ(out, on ? "[quib-proxy] [C42][S7] resp stream 7\n" : "");
    }
}

TEST(ConnectRequest, Table) {
    struct Case {
        std::string_view head;
        bool is_connect;
        std::string_view host;
        uint16_t port;
    };
    // The method match is case-sensitive. The port falls back to 443 when it is missing, empty or
    // out of range (65536), and a leading '+' is accepted. The host ends at the first colon, so
    // "h:80:extra" gives h and 80 while a bracketed IPv6 address leaves only "[". Runs of spaces,
    // tabs or U+00A0 separate words, and a bare CONNECT gives an empty host.
    const Case cases[] = {
        {"CONNECT api.example:443 HTTP/1.1\r\n\r\n", true, "api.example", 443},
        {"CONNECT api.example HTTP/1.1\r\n\r\n", true, "api.example", 443},
        {"CONNECT api.example: HTTP/1.1\r\n\r\n", true, "api.example", 443},
        {"CONNECT api.example:65536 HTTP/1.1\r\n\r\n", true, "api.example", 443},
        {"CONNECT api.example:+8443 HTTP/1.1\r\n\r\n", true, "api.example", 8443},
        {"CONNECT h:80:extra HTTP/1.1\r\n\r\n", true, "h", 80},
        {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", true, "[", 443},
        {"CONNECT\r\n\r\n", true, "", 443},
        {"CONNECT   \t h:1   HTTP/1.1\n\n", true, "h", 1},
        {"CONNECT\xC2\xA0h:2 HTTP/1.1\r\n\r\n", true, "h", 2},  // U+00A0 separates words
        {"connect h:443 HTTP/1.1\r\n\r\n", false, "", 0},
        {"GET / HTTP/1.1\r\n\r\n", false, "", 0},
        {"", false, "", 0},
        {"\r\n\r\n", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.head));
        auto target = parse_connect_request(c.head);
        ASSERT_EQ(target.has_value(), c.is_connect);
        if (c.is_connect) {
            EXPECT_EQ(target->host, c.host);
            EXPECT_EQ(target->port, c.port);
        }
    }
}

TEST(DerivedPaths, Table) {
    struct Case {
        std::string_view ca;
        std::string_view key;
        std::string_view spki;
        std::string_view bundle;
    };
    // A trailing ".pem" becomes ".key"; any other ending gets ".key" appended, so "ca.crt" gives
    // "ca.crt.key" and "" gives ".key". The SPKI and bundle files take fixed names in the CA
    // file's directory, or no directory when the path has no slash.
    const Case cases[] = {
        {"/tmp/quib_proxy_ca.pem", "/tmp/quib_proxy_ca.key", "/tmp/quib_proxy_ca.spki", "/tmp/quib_proxy_bundle.pem"},
        {"/data/ca.pem", "/data/ca.key", "/data/quib_proxy_ca.spki", "/data/quib_proxy_bundle.pem"},
        {"ca.crt", "ca.crt.key", "quib_proxy_ca.spki", "quib_proxy_bundle.pem"},
        {"ca.pem", "ca.key", "quib_proxy_ca.spki", "quib_proxy_bundle.pem"},
        {"/ca.pem", "/ca.key", "/quib_proxy_ca.spki", "/quib_proxy_bundle.pem"},
        {".pem", ".key", "quib_proxy_ca.spki", "quib_proxy_bundle.pem"},
        {"pem", "pem.key", "quib_proxy_ca.spki", "quib_proxy_bundle.pem"},
        {"", ".key", "quib_proxy_ca.spki", "quib_proxy_bundle.pem"},
        {"dir/sub/x.pem", "dir/sub/x.key", "dir/sub/quib_proxy_ca.spki", "dir/sub/quib_proxy_bundle.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ca));
        EXPECT_EQ(derive_key_path(c.ca), c.key);
        EXPECT_EQ(derive_spki_path(c.ca), c.spki);
        EXPECT_EQ(derive_bundle_path(c.ca), c.bundle);
    }
}

}  // namespace
}  // namespace quib
