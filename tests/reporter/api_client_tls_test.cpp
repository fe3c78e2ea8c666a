// The backend client's three TLS set-ups against an HTTPS fake backend whose
// certificate is a throwaway self-signed one for 127.0.0.1.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "quib/api_client.h"
#include "support/fake_backend.h"

namespace quib {
namespace {

// Paths of the throwaway material, all inside one temporary directory; an empty dir means the
// directory could not be made and no file was written.
struct Files {
    std::string dir;
    std::string cert;
    std::string key;
    std::string key_only;
    std::string garbage;
};

// Writes a self-signed certificate for IP 127.0.0.1 and its key, plus a
// file holding only the key and one that is not PEM at all.
Files write_throwaway_files() {
    // mkdtemp rewrites the trailing six X characters in place, so the template must be a writable
    // array rather than a pointer to a literal.
    char dir_template[] = "/tmp/quib-reporter-tls-XXXXXX";
    Files f;
    // On failure the returned Files has an empty dir, which SetUp asserts against before any test
    // runs.
    if (::mkdtemp(dir_template) == nullptr) return f;
    f.dir = dir_template;
    f.cert = f.dir + "/cert.pem";
    f.key = f.dir + "/key.pem";
    f.key_only = f.dir + "/key-only.pem";
    f.garbage = f.dir + "/garbage.pem";

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // Version value 2 selects an X.509 v3 certificate, which the extensions added below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Validity runs from one hour before now to one day after, so a small clock difference cannot
    // make the certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equal to subject makes the certificate self-signed, so loading it as a CA bundle
    // makes it its own trust anchor.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
            X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), &X509_EXTENSION_free);
        X509_add_ext(cert.get(), ext.get(), -1);
    }
    X509_sign(cert.get(), key.get(), EVP_sha256());

    // Opens the path for writing, hands the stream to the given writer, then closes it.
    auto write = [](const std::string& path, auto&& writer) {
        std::FILE* file = std::fopen(path.c_str(), "w");
        writer(file);
        std::fclose(file);
    };
    write(f.cert, [&](std::FILE* out) { PEM_write_X509(out, cert.get()); });
    write(f.key, [&](std::FILE* out) { PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    // A bundle holding only a private key has PEM content but no certificate, which yields the "no
    // certificates found" warning.
    write(f.key_only, [&](std::FILE* out) {
        PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    // Certificate markers around a body that cannot be parsed as a certificate, giving the "parse
    // CA" warning.
    std::ofstream(f.garbage) << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    return f;
}

class ApiClientTlsTest : public ::testing::Test {
protected:
    // Built once per suite and shared by every test; freed in TearDownTestSuite.
    static void SetUpTestSuite() { files = new Files(write_throwaway_files()); }
    static void TearDownTestSuite() {
        // Each file is removed first because rmdir only removes an empty directory.
        for (const auto* path : {&files->cert, &files->key, &files->key_only, &files->garbage}) ::unlink(path->c_str());
        ::rmdir(files->dir.c_str());
        delete files;
    }
    void SetUp() override {
        ASSERT_FALSE(files->dir.empty());
        // Each test gets a fresh HTTPS backend serving the throwaway certificate and key.
        backend = std::make_unique<test::FakeBackend>(test::FakeBackend::Tls{files->cert, files->key});
        ASSERT_TRUE(backend->ok());
    }

    // Sends one event batch through a client built from a descriptor that points at the backend,
    // varying only verification and the CA bundle path.
    Result<nlohmann::json> send_one(bool verify, std::optional<std::string> ca_path) {
        Descriptor d;
        d.api_server = backend->url();
        d.task_id = "t";
        d.auth_token = "token";
        d.verify_certificate = verify;
        d.ca_cert_path = std::move(ca_path);
        ApiClient client = make_api_client(d, std::make_shared<AbortSignal>());
        client.abort->abort.store(true);  // one attempt, no retry waits
        return send_events(client, {"{}"});
    }

    static Files* files;
    std::unique_ptr<test::FakeBackend> backend;
};

Files* ApiClientTlsTest::files = nullptr;

TEST_F(ApiClientTlsTest, SetUps) {
    struct Case {
        std::string_view name;
        bool verify;
        std::optional<std::string> ca_path;
        bool reaches_backend;
        std::string warning;  // expected standard-error text
    };
    const std::string fallback = "WARNING: QUIB reporter custom TLS config failed (";
    // Without a usable bundle and with verification on, the built-in roots reject the self-signed
    // certificate, so every fallback case also fails to reach the backend; with verification off
    // the bundle path is never read, so even a missing file gives no warning.
    const std::vector<Case> cases = {
        {"built-in roots do not know the throwaway certificate", true, std::nullopt, false, ""},
        {"bundle adds the certificate", true, files->cert, true, ""},
        {"no verification", false, std::nullopt, true, ""},
        {"no verification never reads the bundle", false, files->dir + "/missing.pem", true, ""},
        {"missing bundle falls back", true, files->dir + "/missing.pem", false,
         fallback + "open CA " + files->dir + "/missing.pem: No such file or directory); falling back to default "
                    "verification\n"},
        {"bundle with only a key falls back", true, files->key_only, false,
         fallback + "no certificates found in CA bundle " + files->key_only +
             "); falling back to default verification\n"},
        {"broken certificate falls back", true, files->garbage, false, fallback + "parse CA " + files->garbage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::StderrCapture captured;
        auto answer = send_one(c.verify, c.ca_path);
        std::string err = captured.text();
        std::string warnings;
        // Collects each warning line from its start through its newline; a warning without a
        // trailing newline is taken to the end, since npos + 1 wraps to 0 and substr clamps the
        // huge count.
        for (size_t at = 0; (at = err.find("WARNING: QUIB reporter custom TLS", at)) != std::string::npos; ++at) {
            warnings += err.substr(at, err.find('\n', at) + 1 - at);
        }
        if (c.reaches_backend) {
            EXPECT_TRUE(answer) << answer.error();
        } else {
            ASSERT_FALSE(answer);
            // The failure must be a request error that mentions the certificate, so a rejection
            // for another reason does not pass.
            EXPECT_TRUE(answer.error().text.starts_with("request to " + backend->url())) << answer.error();
            EXPECT_NE(answer.error().text.find("certificate"), std::string::npos) << answer.error();
        }
        if (c.warning.empty()) {
            EXPECT_EQ(warnings, "");
        } else {
            // Only a prefix is compared, because the parse error text after the path is not fixed
            // by this test.
            EXPECT_TRUE(warnings.starts_with(c.warning)) << warnings;
        }
    }
}

}  // namespace
}  // namespace quib
