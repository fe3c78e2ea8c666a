/*
 * Splits text into PEM blocks by calling OpenSSL's PEM reader until it fails. It then uses the
 * last queued error to tell a clean end, where no further BEGIN line exists, from a malformed
 * block.
 */
#include "tls/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "tls/openssl.h"

namespace quib {

PemBlocks read_pem_blocks(std::string_view text) {
    PemBlocks out;
    // Empty text gives no blocks and no error.
    if (text.empty()) return out;
    // Older errors are cleared first so that the last-error check below sees only this reading's
    // errors.
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        out.error = "cannot read PEM text: " + openssl_error_text();
        return out;
    }
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            unsigned long code = ERR_peek_last_error();
            bool clean_end = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
            if (clean_end) {
                ERR_clear_error();
            } else {
                std::string reason = openssl_error_text();
                out.error = reason.empty() ? std::string("malformed PEM block") : "malformed PEM block: " + reason;
            }
            return out;
        }
        out.blocks.push_back(PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length))});
        // PEM_read_bio allocates name, header and data for each block. They are freed once copied,
        // and headers are discarded.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
}

}  // namespace quib
