#include <gtest/gtest.h>

#include "app/connect.h"
#include "base/settings.h"

namespace quib {
namespace {

TEST(ConnectRequest, Table) {
    struct Case {
        std::string_view head;
        bool is_connect;
        std::string_view host;
        uint16_t port;
    };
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
