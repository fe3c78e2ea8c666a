/*
 * Wraps one libcurl easy handle per HttpAgent for POST requests. make_http_agent configures the
 * handle once: timeouts, body and progress callbacks bound to the agent, and TLS trust built from
 * the built-in roots plus any CA bundle that read_ca_bundle could re-encode. http_post reuses the
 * handle for each request, resets per-request state on the agent, applies the shorter of the
 * request limit and the abort deadline, and maps curl failures to error text. Callbacks write into
 * the agent itself, so one agent must not run two requests at once.
 */
#include "http_agent.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quib/clock.h"
#include "quib/log.h"
#include "quib/trust_roots.h"

namespace quib {
namespace {

// Deleters that let unique_ptr release OpenSSL and stdio resources on every early return.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct OpensslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The text of the newest queued OpenSSL error, and the queue emptied.
std::string openssl_error_text() {
    // Takes the newest code before clearing the queue so the message reflects the latest failure;
    // a code of 0 means nothing was queued.
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Reads in 8 KiB chunks until a short read. The size check after each append fails as soon as the
// total passes kMaxCaBundleBytes, and ferror tells an I/O error apart from end of file.
Result<std::string> read_file_bounded(const std::string& path) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail("open CA " + path + ": " + std::strerror(errno));
    std::string bytes;
    char chunk[8192];
    while (true) {
        size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.append(chunk, n);
        if (bytes.size() > kMaxCaBundleBytes) return fail("parse CA " + path + ": file larger than 16 MiB");
        if (n < sizeof chunk) break;
    }
    if (std::ferror(file.get())) return fail("parse CA " + path + ": " + std::strerror(errno));
    return bytes;
}

// The three PEM labels that carry a certificate; keys, CRLs and other items in a bundle are
// skipped.
bool is_certificate_item(std::string_view name) {
    return name == "CERTIFICATE" || name == "X509 CERTIFICATE" || name == "TRUSTED CERTIFICATE";
}

// curl's body sink: a return short of size * count makes curl fail the
// transfer with a write error, which is also how a failed append ends it.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* agent = static_cast<HttpAgent*>(user);
    size_t n = size * count;
    // With keep_body off, the bytes are accepted and dropped so the transfer still completes.
    if (!agent->keep_body) return n;
    // Sets body_too_large so http_post can tell this write failure apart from others.
    if (agent->body.size() + n > kMaxResponseBody) {
        agent->body_too_large = true;
        return 0;
    }
    try {
        agent->body.append(data, n);
    } catch (...) {
        return 0;
    }
    return n;
}

// Returning 1 aborts the transfer with CURLE_ABORTED_BY_CALLBACK once the abort signal's deadline
// has passed; a deadline of 0 means there is none.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* agent = static_cast<HttpAgent*>(user);
    uint64_t deadline = agent->abort ? agent->abort->deadline_ms.load() : 0;
    return deadline != 0 && monotonic_ms() >= deadline ? 1 : 0;
}

// Assumes curl_api() is non-null and agent.curl is set; make_http_agent calls it only after
// confirming the handle exists.
void apply_tls(HttpAgent& agent) {
    CURL* curl = agent.curl.get();
    const CurlApi& api = *curl_api();
    // The machine's trust store is never consulted.
    api.easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    api.easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    switch (agent.tls) {
        case TlsMode::NoVerification:
            api.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
            api.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
            return;
        case TlsMode::BuiltinRoots:
        case TlsMode::BuiltinAndBundle: {
            // CURL_BLOB_NOCOPY makes curl read roots_pem in place, so roots_pem must stay alive
            // and unchanged while the handle is in use. It is complete before this runs.
            curl_blob blob{agent.roots_pem.data(), agent.roots_pem.size(), CURL_BLOB_NOCOPY};
            api.easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
            api.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
            // A value of 2 also requires the certificate to match the host name.
            api.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
            return;
        }
    }
}

}  // namespace

void HttpAgentFree::operator()(HttpAgent* agent) const { delete agent; }

// Decodes every certificate item, including the TRUSTED CERTIFICATE form parsed with its auxiliary
// data, and writes each back as plain PEM so curl receives one uniform bundle. The result is the
// concatenated PEM text, or an error when any item fails or none is found.
Result<std::string> read_ca_bundle(const std::string& path) {
    auto bytes = read_file_bounded(path);
    if (!bytes) return fail(bytes.error());
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!in || !out) return fail("parse CA " + path + ": " + openssl_error_text());
    size_t added = 0;
    // Clears stale errors so the end-of-input check below sees only codes from PEM_read_bio.
    ERR_clear_error();
    while (true) {
        char* raw_name = nullptr;
        char* raw_header = nullptr;
        unsigned char* raw_data = nullptr;
        long length = 0;
        if (PEM_read_bio(in.get(), &raw_name, &raw_header, &raw_data, &length) != 1) {
            unsigned long code = ERR_peek_last_error();
            // Running out of PEM start lines marks the end of the input; any other read failure is
            // an error.
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                break;  // no further PEM item
            }
            return fail("parse CA " + path + ": " + openssl_error_text());
        }
        // Owned from this point so the continue below still frees the item.
        std::unique_ptr<char, OpensslFree> name(raw_name);
        std::unique_ptr<char, OpensslFree> header(raw_header);
        std::unique_ptr<unsigned char, OpensslFree> data(raw_data);
        if (!is_certificate_item(name.get())) continue;
        const unsigned char* cursor = data.get();
        bool trusted_form = std::string_view(name.get()) == "TRUSTED CERTIFICATE";
        std::unique_ptr<X509, X509Free> cert(trusted_form ? d2i_X509_AUX(nullptr, &cursor, length)
                                                          : d2i_X509(nullptr, &cursor, length));
        if (!cert || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
            return fail("add CA " + path + ": " + openssl_error_text());
        }
        ++added;
    }
    if (added == 0) return fail("no certificates found in CA bundle " + path);
    char* pem = nullptr;
    long pem_length = BIO_get_mem_data(out.get(), &pem);
    // pem points into out's memory, so it is copied before out is freed on return.
    return std::string(pem, static_cast<size_t>(pem_length));
}

// A missing libcurl or a failed easy_init still returns an agent, whose null handle http_post then
// reports as an error. With verification on, a bundle that fails to load only logs a warning,
// leaving tls unchanged and roots_pem holding just the built-in roots.
HttpAgentPtr make_http_agent(const Descriptor& descriptor, const ClientTiming& timing,
                             std::shared_ptr<AbortSignal> abort) {
    const CurlApi* curl_functions = curl_api();
    HttpAgentPtr agent(new HttpAgent);
    if (curl_functions != nullptr) agent->curl.reset(curl_functions->easy_init());
    agent->abort = std::move(abort);
    if (!descriptor.verify_certificate) {
        agent->tls = TlsMode::NoVerification;
    } else {
        agent->roots_pem = builtin_root_pem();
        if (descriptor.ca_cert_path) {
            auto bundle = read_ca_bundle(*descriptor.ca_cert_path);
            if (bundle) {
                agent->tls = TlsMode::BuiltinAndBundle;
                agent->roots_pem.append("\n").append(*bundle);
            } else {
                write_stderr_line("WARNING: QUIB reporter custom TLS config failed (" + bundle.error().text +
                                  "); falling back to default verification");
            }
        }
    }
    CURL* curl = agent->curl.get();
    if (curl == nullptr) return agent;
    const CurlApi& api = *curl_functions;
    // Stops libcurl from using signals for timeouts, as is needed when curl runs on several
    // threads.
    api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Never through a proxy named in the environment: the sandbox's proxy
    // variables may point at this very process.
    api.easy_setopt(curl, CURLOPT_PROXY, "");
    api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timing.connect_timeout.count()));
    // A transfer slower than 1 byte per second for io_timeout.count() seconds is aborted.
    api.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timing.io_timeout.count()));
    api.easy_setopt(curl, CURLOPT_ERRORBUFFER, agent->error);
    api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    api.easy_setopt(curl, CURLOPT_WRITEDATA, agent.get());
    api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    api.easy_setopt(curl, CURLOPT_XFERINFODATA, agent.get());
    // Required for curl to call on_progress at all; without it the abort deadline would apply only
    // through the overall timeout.
    api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    apply_tls(*agent);
    return agent;
}

// Each call resets the agent's body, flags and error buffer, and reads the status only after a
// successful transfer. The returned body is moved out, so the agent keeps no copy.
Result<HttpReply> http_post(HttpAgent& agent, const HttpRequest& request) {
    CURL* curl = agent.curl.get();
    if (curl == nullptr) {
        return fail(curl_api() != nullptr ? "HTTP client could not be created"
                                          : std::string("HTTP client could not be created: cannot load ") + kLibcurlName);
    }
    const CurlApi& api = *curl_api();
    std::optional<std::chrono::milliseconds> limit = request.limit;
    // With a deadline 3000 ms away and a request limit of 10 s, the limit becomes 3000 ms; with no
    // request limit, the deadline alone sets it.
    if (uint64_t deadline = agent.abort ? agent.abort->deadline_ms.load() : 0; deadline != 0) {
        uint64_t now = monotonic_ms();
        if (now >= deadline) return fail("time limit of the final flush reached");
        std::chrono::milliseconds left{deadline - now};
        if (!limit || left < *limit) limit = left;
    }

    CurlSlistPtr headers;
    // slist_append returns the head of the extended list, and ownership moves to that pointer only
    // on success, so on failure headers still frees the list built so far.
    for (const std::string& line : request.headers) {
        curl_slist* extended = api.slist_append(headers.get(), line.c_str());
        if (extended == nullptr) return fail("out of memory building request headers");
        (void)headers.release();
        headers.reset(extended);
    }
    agent.body.clear();
    agent.keep_body = request.keep_body;
    agent.body_too_large = false;
    agent.error[0] = '\0';

    api.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    api.easy_setopt(curl, CURLOPT_POST, 1L);
    // curl does not copy POSTFIELDS, so request.body must stay alive until easy_perform returns,
    // which happens within this call.
    api.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // A value of 0 means no overall timeout.
    api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit ? static_cast<long>(limit->count()) : 0L);
    CURLcode code = api.easy_perform(curl);
    // Detaches the header list before headers frees it on return, so the handle never holds a
    // dangling pointer.
    api.easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

    if (code != CURLE_OK) {
        // The oversize flag and the deadline callback both show up as generic curl errors, so they
        // are checked before the curl text.
        if (agent.body_too_large) return fail("response body larger than 8 MiB");
        if (code == CURLE_ABORTED_BY_CALLBACK) return fail("time limit of the final flush reached");
        std::string text = agent.error[0] != '\0' ? agent.error : api.easy_strerror(code);
        return fail(text);
    }
    HttpReply reply;
    api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(agent.body);
    // Leaves the moved-from buffer in a known empty state.
    agent.body.clear();
    return reply;
}

}  // namespace quib
