/*
 * Computes a 64-bit SipHash through OpenSSL's EVP_MAC interface, with one compression round and
 * three finalisation rounds as the name says. It works over one byte string or over several parts
 * taken in sequence. On every failure it clears the thread's OpenSSL error queue and returns 0, so
 * callers get a number and no error state.
 */
#include "exchange/siphash.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "tls/openssl.h"

namespace quib {
namespace {

using EvpMacPtr = std::unique_ptr<EVP_MAC, OpenSslDeleter<EVP_MAC_free>>;
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, OpenSslDeleter<EVP_MAC_CTX_free>>;

constexpr unsigned kCompressionRounds = 1;
constexpr unsigned kFinalizationRounds = 3;
constexpr size_t kTagBytes = 8;

// Fetched once; the algorithm object is immutable and shared by all threads.
EVP_MAC* siphash_algorithm() {
    // A function-local static, fetched once with thread-safe initialisation. If the fetch fails it
    // stays null, and every call then returns 0.
    static EvpMacPtr mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
    return mac.get();
}

}  // namespace

uint64_t siphash13(const SipKey& key, std::span<const std::string_view> parts) {
    EVP_MAC* mac = siphash_algorithm();
    if (mac == nullptr) {
        ERR_clear_error();
        return 0;
    }
    EvpMacCtxPtr ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) {
        ERR_clear_error();
        return 0;
    }
    unsigned c_rounds = kCompressionRounds;
    unsigned d_rounds = kFinalizationRounds;
    size_t tag_size = kTagBytes;
    // The parameters point at the locals above, which stay alive through EVP_MAC_init, where the
    // tag size and round counts take effect.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &tag_size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    unsigned char tag[kTagBytes];
    size_t tag_len = 0;
    bool ok = EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1;
    // Parts are fed one after another with nothing between them, so {"ab", "c"} and {"abc"} give
    // the same value.
    for (std::string_view part : parts) {
        ok = ok && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
    }
    // A tag of any length other than 8 bytes also counts as failure.
    ok = ok && EVP_MAC_final(ctx.get(), tag, &tag_len, sizeof tag) == 1 && tag_len == kTagBytes;
    if (!ok) {
        // Leave no error behind for the TLS code that runs on this thread.
        ERR_clear_error();
        return 0;
    }
    uint64_t value = 0;
    // Reads the tag little-endian: tag[0] becomes the lowest byte, so a tag starting {0x01, 0x02}
    // followed by zeros gives 0x0201.
    for (size_t i = kTagBytes; i-- > 0;) value = (value << 8) | tag[i];
    return value;
}

uint64_t siphash13(const SipKey& key, std::string_view bytes) {
    // Wraps the single view as a one-element span; `bytes` outlives the call it is used in.
    return siphash13(key, std::span<const std::string_view>(&bytes, 1));
}

uint64_t siphash13_zero_key(std::span<const std::string_view> parts) {
    static constexpr SipKey kZeroKey{};
    return siphash13(kZeroKey, parts);
}

uint64_t siphash13_zero_key(std::string_view bytes) {
    return siphash13_zero_key(std::span<const std::string_view>(&bytes, 1));
}

}  // namespace quib
