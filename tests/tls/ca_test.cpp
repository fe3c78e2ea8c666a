// The certificate authority: creation and reuse from files, the pin, and
// leaf minting. Certificates are checked with OpenSSL's own verifier.
#include "tls/ca.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "support/process.h"
#include "support/test_ca.h"
#include "tls/ca_startup.h"

namespace quib {
namespace {

using test::TempDir;

std::shared_ptr<CertificateAuthority> load(const std::string& ca_path, const std::string& key_path) {
    auto ca = load_or_create_ca(ca_path, key_path);
    EXPECT_TRUE(ca.has_value()) << ca.error();
    return ca ? *ca : nullptr;
}

// OpenSSL's verdict on `leaf_der` for `host` under the single trust anchor in `ca_pem`.
int verify_leaf(const std::string& ca_pem, const std::string& leaf_der, const std::string& host) {
    X509Ptr anchor = test::x509_from_pem(ca_pem);
    X509Ptr leaf = test::x509_from_der(leaf_der);
    if (!anchor || !leaf) return -1;
    X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), anchor.get());
    std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (is_ip_address(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    X509_verify_cert(ctx.get());
    return X509_STORE_CTX_get_error(ctx.get());
}

// The pin as the openssl command line computes it from the CA file.
std::string pin_by_openssl_cli(const std::string& ca_path) {
    std::string command = "openssl x509 -in '" + ca_path +
                          "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
                          "openssl base64 -A";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

mode_t file_mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(CertificateAuthority, FirstStartGeneratesSecondReusesKeyLossRegenerates) {
    TempDir dir;
    CaPaths paths{dir.file("ca.pem"), dir.file("ca.key"), dir.file("quib_proxy_ca.spki")};

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto first = install_ca(paths);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE((*first)->generated);
    EXPECT_NE(err.find("[quib-proxy] CA generated at " + paths.ca + " (key " + paths.key +
                       ") \u2014 trust it via NODE_EXTRA_CA_CERTS / SSL_CERT_FILE\n"),
              std::string::npos)
        << err;
    std::string pin = spki_pin(**first);
    EXPECT_EQ(out, "SPKI=" + pin + "\n");
    EXPECT_NE(err.find("[quib-proxy] CA SPKI " + pin + " written to " + paths.spki + "\n"), std::string::npos);
    EXPECT_EQ(test::read_file(paths.spki), pin + "\n");
    EXPECT_EQ(file_mode(paths.key), 0600u);
    EXPECT_EQ(pin.size(), kSpkiPinLength);
    EXPECT_EQ(pin.back(), '=');
    EXPECT_EQ(pin, pin_by_openssl_cli(paths.ca));
    std::string first_ca_pem = test::read_file(paths.ca);

    // The CA file's certificate is a CA in OpenSSL's eyes, with the fixed subject and validity.
    X509Ptr ca_cert = test::x509_from_pem(first_ca_pem);
    ASSERT_TRUE(ca_cert);
    EXPECT_EQ(X509_check_ca(ca_cert.get()), 1);
    EXPECT_EQ(X509_get_key_usage(ca_cert.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_pathlen(ca_cert.get()), -1);
    EXPECT_NE(X509_get0_subject_key_id(ca_cert.get()), nullptr);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(ca_cert.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "QUIB Proxy CA");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(ca_cert.get()), X509_get_issuer_name(ca_cert.get())), 0);
    EXPECT_EQ(X509_check_issued(ca_cert.get(), ca_cert.get()), X509_V_OK);
    ASN1_TIME* not_before = ASN1_TIME_new();
    ASN1_TIME* not_after = ASN1_TIME_new();
    ASN1_TIME_set_string_X509(not_before, "20200101000000Z");
    ASN1_TIME_set_string_X509(not_after, "20350101000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(ca_cert.get()), not_before), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(ca_cert.get()), not_after), 0);
    ASN1_TIME_free(not_before);
    ASN1_TIME_free(not_after);
    EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(ca_cert.get())), EVP_PKEY_EC);

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto second = install_ca(paths);
    testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE((*second)->generated);
    EXPECT_NE(err.find("] CA reused at " + paths.ca), std::string::npos) << err;
    EXPECT_EQ(spki_pin(**second), pin);
    EXPECT_EQ(test::read_file(paths.ca), first_ca_pem);
    auto leaf = mint_leaf(**second, "api.example");
    ASSERT_TRUE(leaf.has_value()) << leaf.error();
    EXPECT_EQ(verify_leaf(first_ca_pem, leaf->chain_der[0], "api.example"), X509_V_OK);

    std::filesystem::remove(paths.key);
    auto third = load(paths.ca, paths.key);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->generated);
    EXPECT_NE(spki_pin(*third), pin);
    EXPECT_NE(test::read_file(paths.ca), first_ca_pem);
    EXPECT_EQ(file_mode(paths.key), 0600u);
}

TEST(CertificateAuthority, KeyFileIsRecreatedPrivateEvenOverAnOpenFile) {
    TempDir dir;
    std::string key_path = dir.file("ca.key");
    test::write_file(key_path, "not a key");
    ::chmod(key_path.c_str(), 0644);
    auto ca = load(dir.file("ca.pem"), key_path);
    ASSERT_TRUE(ca);
    EXPECT_TRUE(ca->generated);
    EXPECT_EQ(file_mode(key_path), 0600u);
    EXPECT_NE(test::read_file(key_path).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_TRUE(entry.path().filename() == "ca.pem" || entry.path().filename() == "ca.key") << entry.path();
    }
}

TEST(CertificateAuthority, CertificateFileContentDecidesOnlyTheChainElement) {
    TempDir dir;
    std::string ca_path = dir.file("ca.pem");
    std::string key_path = dir.file("ca.key");
    auto original = load(ca_path, key_path);
    ASSERT_TRUE(original);
    test::TestCa unrelated = test::make_test_ca("Unrelated");
    std::string key_block = test::read_file(key_path);

    struct Case {
        const char* name;
        std::string file;
        bool expect_unrelated_der;  // otherwise the certificate rebuilt from the key
    };
    const Case cases[] = {
        {"unrelated certificate", unrelated.cert_pem, true},
        {"key block before the certificate", key_block + unrelated.cert_pem, true},
        {"no certificate block", "just text\n", false},
        {"malformed block before any certificate", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n" + unrelated.cert_pem, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(ca_path, c.file);
        auto ca = load(ca_path, key_path);
        ASSERT_TRUE(ca);
        EXPECT_FALSE(ca->generated);
        EXPECT_EQ(ca->pem, c.file);
        X509Ptr presented = test::x509_from_der(ca->ca_der);
        ASSERT_TRUE(presented);
        if (c.expect_unrelated_der) {
            EXPECT_EQ(X509_cmp(presented.get(), unrelated.cert.get()), 0);
        } else {
            EXPECT_EQ(X509_check_issued(presented.get(), presented.get()), X509_V_OK);
            EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(presented.get()), original->key.get()), 1);
        }
        // Leaves are issued under the key either way.
        auto leaf = mint_leaf(*ca, "api.example");
        ASSERT_TRUE(leaf.has_value());
        EXPECT_EQ(verify_leaf(original->pem, leaf->chain_der[0], "api.example"), X509_V_OK);
    }
}

// The subject alternative names of `der` as ("DNS"|"IP", value) pairs.
std::vector<std::pair<std::string, std::string>> alt_names(const std::string& der) {
    std::vector<std::pair<std::string, std::string>> out;
    X509Ptr cert = test::x509_from_der(der);
    if (!cert) return out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        int type = 0;
        auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
        std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), static_cast<size_t>(ASN1_STRING_length(value)));
        out.emplace_back(type == GEN_DNS ? "DNS" : type == GEN_IPADD ? "IP" : "other", bytes);
    }
    GENERAL_NAMES_free(names);
    return out;
}

class LeafTest : public testing::Test {
protected:
    void SetUp() override {
        auto ca = load_or_create_ca(dir_.file("ca.pem"), dir_.file("ca.key"));
        ASSERT_TRUE(ca.has_value());
        ca_ = *ca;
    }
    TempDir dir_;
    std::shared_ptr<CertificateAuthority> ca_;
};

TEST_F(LeafTest, LeavesVerifyWithTheRightAlternativeName) {
    std::string long_host = std::string(70, 'a') + ".example";
    struct Case {
        std::string host;
        std::string type;
        std::string value;
    };
    const Case cases[] = {
        {"api.example", "DNS", "api.example"},
        {"127.0.0.1", "IP", std::string("\x7f\x00\x00\x01", 4)},
        {"::1", "IP", std::string(15, '\0') + "\x01"},
        {long_host, "DNS", long_host},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto leaf = mint_leaf(*ca_, c.host);
        ASSERT_TRUE(leaf.has_value()) << leaf.error();
        ASSERT_EQ(leaf->chain_der.size(), 2u);
        EXPECT_EQ(leaf->chain_der[1], ca_->ca_der);
        EXPECT_EQ(verify_leaf(ca_->pem, leaf->chain_der[0], c.host), X509_V_OK);
        auto names = alt_names(leaf->chain_der[0]);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].first, c.type);
        EXPECT_EQ(names[0].second, c.value);
        X509Ptr cert = test::x509_from_der(leaf->chain_der[0]);
        EXPECT_EQ(X509_check_ca(cert.get()), 0);
        EXPECT_EQ(ASN1_STRING_cmp(X509_get0_authority_key_id(cert.get()), X509_get0_subject_key_id(test::x509_from_pem(ca_->pem).get())), 0);
        const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
        EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // positive
        // The key is a PKCS#8 P-256 key that matches the certificate.
        const auto* p = reinterpret_cast<const unsigned char*>(leaf->key_pkcs8_der.data());
        EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(leaf->key_pkcs8_der.size())));
        ASSERT_TRUE(key);
        EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    }
}

TEST_F(LeafTest, CacheKeysAreExactHostBytes) {
    auto a1 = mint_leaf(*ca_, "api.example");
    auto a2 = mint_leaf(*ca_, "api.example");
    auto upper = mint_leaf(*ca_, "API.example");
    ASSERT_TRUE(a1 && a2 && upper);
    EXPECT_EQ(a1->chain_der[0], a2->chain_der[0]);
    EXPECT_EQ(a1->key_pkcs8_der, a2->key_pkcs8_der);
    EXPECT_NE(a1->chain_der[0], upper->chain_der[0]);
    EXPECT_NE(a1->key_pkcs8_der, upper->key_pkcs8_der);
    EXPECT_EQ(ca_->leaf_cache.leaves.size(), 2u);
}

TEST_F(LeafTest, NonAsciiHostFailsWithoutTouchingTheCache) {
    auto good = mint_leaf(*ca_, "api.example");
    ASSERT_TRUE(good.has_value());
    auto bad = mint_leaf(*ca_, "b\xc3\xbc" "cher.example");
    EXPECT_FALSE(bad.has_value());
    EXPECT_EQ(ca_->leaf_cache.leaves.size(), 1u);
    auto again = mint_leaf(*ca_, "api.example");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->chain_der[0], good->chain_der[0]);
}

}  // namespace
}  // namespace quib
