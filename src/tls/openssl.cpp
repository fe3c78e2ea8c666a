/*
 * Joins each queued OpenSSL error, oldest first, into one text separated by "; ", and leaves the
 * queue empty.
 */
#include "tls/openssl.h"

#include <openssl/err.h>

namespace quib {

std::string openssl_error_text() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

}  // namespace quib
