// The client trust bundle: its order (built-in roots, the operator's extra
// anchors, the proxy CA) and its atomic replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "quib/trust_roots.h"
#include "support/process.h"
#include "support/test_ca.h"
#include "tls/pem.h"
#include "tls/trust_bundle.h"

namespace quib {
namespace {

// DER of every certificate block of a PEM text, in order; fails the test on
// anything but certificates.
std::vector<std::string> certificate_ders(std::string_view pem) {
    PemBlocks read = read_pem_blocks(pem);
    EXPECT_FALSE(read.error.has_value()) << *read.error;
    std::vector<std::string> ders;
    for (PemBlock& block : read.blocks) {
        EXPECT_EQ(block.label, kPemCertificateLabel);
        ders.push_back(std::move(block.der));
    }
    return ders;
}

std::string der_of(X509* cert) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

TEST(TrustBundle, HoldsTheBuiltInRootsThenTheExtraAnchorsThenOnlyTheCaCertificate) {
    test::TestCa proxy_ca = test::make_test_ca("Proxy CA");
    test::TestCa extra = test::make_test_ca("Operator CA");
    // A CA file may carry more than its certificate; only certificates go in.
    std::string ca_file = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + proxy_ca.cert_pem;
    std::vector<std::string> extras = {der_of(extra.cert.get())};

    std::string bundle = trust_bundle_text(builtin_root_pem(), extras, ca_file);

    std::vector<std::string> roots = certificate_ders(builtin_root_pem());
    std::vector<std::string> got = certificate_ders(bundle);
    ASSERT_GT(roots.size(), 100u);
    ASSERT_EQ(got.size(), roots.size() + 2);
    EXPECT_TRUE(std::equal(roots.begin(), roots.end(), got.begin()));
    EXPECT_EQ(got[roots.size()], extras[0]);
    EXPECT_EQ(got.back(), der_of(proxy_ca.cert.get()));
    EXPECT_EQ(bundle.find("PRIVATE KEY"), std::string::npos);
    // Re-encoded blocks read back in OpenSSL's own PEM reader.
    EXPECT_TRUE(test::x509_from_pem(bundle.substr(bundle.rfind("-----BEGIN CERTIFICATE-----"))));
}

TEST(TrustBundle, RootsWithoutAFinalLineFeedStillSeparateTheBlocks) {
    test::TestCa ca = test::make_test_ca("Proxy CA");
    std::string roots = ca.cert_pem.substr(0, ca.cert_pem.size() - 1);
    EXPECT_EQ(certificate_ders(trust_bundle_text(roots, {}, ca.cert_pem)).size(), 2u);
}

TEST(ReplaceFileAtomically, RenamesANewFileOverTheOldAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    std::string path = dir.file("bundle.pem");
    ASSERT_TRUE(replace_file_atomically(path, "first\n").has_value());
    ino_t first = inode_of(path);
    ASSERT_TRUE(replace_file_atomically(path, "second\n").has_value());
    EXPECT_NE(inode_of(path), first) << "rewritten in place: a reader could see half a file";
    EXPECT_EQ(test::read_file(path), "second\n");
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(ReplaceFileAtomically, FailuresLeaveNothingBehind) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.file("taken"));
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"missing directory", dir.file("missing/bundle.pem")},
        {"a directory in the way", dir.file("taken")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = replace_file_atomically(c.path, "x");
        EXPECT_FALSE(written.has_value());
    }
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

TEST(ReplaceFileAtomically, AReaderSeesOnlyWholeFiles) {
    test::TempDir dir;
    std::string path = dir.file("bundle.pem");
    const std::string small(1000, 'a');
    const std::string large(300000, 'b');
    ASSERT_TRUE(replace_file_atomically(path, small).has_value());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::string text = test::read_file(path);
            if (text != small && text != large) ++torn;
        }
    });
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(replace_file_atomically(path, i % 2 ? small : large).has_value());
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace quib
