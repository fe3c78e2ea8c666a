/*
 * Serves one client connection from accept to end. start_client_thread queues client_thread on a
 * connection worker, and client_thread wraps handle_client with an on_end callback that logs a
 * failure, drops the open-tunnel gauge and trims memory. handle_client reads the CONNECT head
 * without consuming the TLS bytes after it, answers 405 or 200, and then passes the socket to
 * blind_tunnel or to intercept. The ClientEnd shared by the callback and handle_client carries the
 * id and gauge that the end is reported with.
 */
#include "app/connect.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/memory.h"
#include "app/tunnel.h"
#include "quib/clock.h"
#include "base/worker_pool.h"
#include "quib/env.h"
#include "quib/log.h"
#include "quib/metrics.h"
#include "quib/usage_extract.h"
#include "app/intercept.h"

namespace quib {
namespace {

// Unicode whitespace as UTF-8 sequences; the head text is already lossily
// decoded, so only these code points separate words.
size_t whitespace_length(std::string_view s, size_t i) {
    // A single-byte whitespace is the space or one of tab through carriage return; every other
    // recognised whitespace is a multi-byte sequence checked below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // substr clamps at the end of s, so a sequence cut short by the end of the text never matches.
    auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
    static constexpr std::string_view kMulti[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
        "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    for (auto seq : kMulti) {
        if (starts(seq)) return seq.size();
    }
    // U+2000..U+200A
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x8A)
        return 3;
    // Zero means s[i] is part of a word; the caller then advances by one byte.
    return 0;
}

// Runs of whitespace collapse, so no empty word is produced: "CONNECT  a:1 " gives "CONNECT" and
// "a:1". The views point into `line`, which must outlive them.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0, start = std::string_view::npos;
    while (i < line.size()) {
        size_t ws = whitespace_length(line, i);
        if (ws > 0) {
            if (start != std::string_view::npos) {
                words.push_back(line.substr(start, i - start));
                start = std::string_view::npos;
            }
            i += ws;
        } else {
            // start is the first byte of the current word; npos means the scan is between words.
            if (start == std::string_view::npos) start = i;
            ++i;
        }
    }
    // A word running to the end of the line has no whitespace after it to close it.
    if (start != std::string_view::npos) words.push_back(line.substr(start));
    return words;
}

}  // namespace

// Only the first colon splits host from port, and anything after a second colon is dropped:
// "example.com:8443:x" gives host "example.com" and port 8443, while "example.com" keeps the
// default 443.
ConnectTarget parse_connect_target(std::string_view target) {
    ConnectTarget out;
    size_t colon = target.find(':');
    out.host = std::string(target.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    std::string_view rest = target.substr(colon + 1);
    rest = rest.substr(0, rest.find(':'));
    out.port = parse_port(rest, 443);
    return out;
}

// Only the first line counts, with its CR removed; words[0] must be exactly "CONNECT". A CONNECT
// line without a target gives an empty host and port 443, and header lines are ignored.
std::optional<ConnectTarget> parse_connect_request(std::string_view head) {
    std::string text = utf8_lossy(head);
    std::string_view line = text;
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto words = split_words(line);
    if (words.empty() || words[0] != "CONNECT") return std::nullopt;
    return parse_connect_target(words.size() > 1 ? words[1] : std::string_view{});
}

Result<std::string> read_connect_head(int fd) {
    // Bytes are looked at in the socket first and only the head is taken
    // out of it: whatever follows (the client's first TLS record) stays for
    // the next stage.
    static constexpr std::string_view kEnd = "\r\n\r\n";
    std::string head;
    std::string window;
    while (head.size() < kMaxConnectHead) {
        // room shrinks as head grows, so head never exceeds kMaxConnectHead; a head that fills it
        // without an end is returned as it is.
        size_t room = kMaxConnectHead - head.size();
        // The last bytes already taken, so that an end split across reads is found.
        size_t kept = std::min(head.size(), kEnd.size() - 1);
        window.assign(head, head.size() - kept);
        window.resize(kept + room);
        auto seen = peek_some(fd, window.data() + kept, room);
        if (!seen) return std::unexpected(seen.error());
        // A peek of zero bytes means the client closed; the partial head is returned for the
        // parser to judge.
        if (*seen == 0) break;
        window.resize(kept + *seen);
        size_t end = window.find(kEnd);
        // Example: head ends "x\r\n" (kept 3), and the peek sees "\r\nXYZ"; window is
        // "x\r\n\r\nXYZ", the end is found at 1, and take is 1+4-3 = 2, so "XYZ" stays in the
        // socket.
        size_t take = end == std::string::npos ? *seen : end + kEnd.size() - kept;
        // Reading into the peeked positions overwrites them with the same bytes, so the append
        // below copies exactly what was consumed.
        if (auto taken = read_exact_into(fd, window.data() + kept, take); !taken) return std::unexpected(taken.error());
        head.append(window, kept, take);
        if (end != std::string::npos) break;
    }
    return head;
}

Status handle_client(UniqueFd client, ProxyState& state, ClientEnd& end, RelayEnd& on_end) {
    set_nodelay(client.get());
    auto head = read_connect_head(client.get());
    if (!head) return std::unexpected(head.error());

    auto target = parse_connect_request(*head);
    // A non-CONNECT head gets 405, and the write's status becomes the connection's result.
    if (!target) return write_all(client.get(), kMethodNotAllowed);

    // The 200 goes out before the path is chosen, so both paths start on a socket whose next bytes
    // are the client's TLS.
    if (auto sent = write_all(client.get(), kConnectionEstablished); !sent) return sent;

    std::optional<Provider> provider = detect_provider(state.whitelist, target->host);
    std::string where = target->host + ":" + std::to_string(target->port);
    // Only hosts that detect_provider matches in the whitelist are decrypted, unless decrypt_all
    // intercepts every tunnel.
    if (!state.decrypt_all && !provider) {
        debug_log([&] { return "blind-tunnel " + where + " (provider " + provider_debug(provider) + ")"; });
        // The gauge stays counted until on_end resets end.open.
        end.open.emplace(process_metrics(), TunnelKind::Blind);
        return blind_tunnel(std::move(client), target->host, target->port, on_end);
    }
    debug_log([&] { return "decrypt " + where + " (provider " + provider_debug(provider) + ")"; });
    end.open.emplace(process_metrics(), TunnelKind::Intercepted);
    return intercept(std::move(client), state, target->host, target->port, provider, end.label, on_end);
}

void report_conn_error(const Error& error, std::optional<uint64_t> label) {
    auto prefix = [&] { return label ? conn_prefix(*label) : std::string(); };
    switch (error.kind) {
        case ErrorKind::ConnectionReset:
        case ErrorKind::BrokenPipe:
        case ErrorKind::UnexpectedEof:
            debug_log([&] { return prefix() + "conn closed early: " + error.text; });
            return;
        case ErrorKind::OutOfDescriptors: {
            // Every connection attempt fails alike until descriptors free up:
            // one line per interval, counting the others.
            static std::atomic<uint64_t> last_logged{0};
            static std::atomic<uint64_t> unlogged{0};
            uint64_t now = monotonic_ms();
            uint64_t last = last_logged.load();
            // A last value of 0 means no line yet. Of the threads past the interval, only the one
            // whose compare_exchange succeeds logs; the rest are counted. Example: after a line at
            // 10000 ms, an error at 12000 is counted and one at 15000 is logged with that count.
            if ((last != 0 && now - last < kOutOfDescriptorsLogInterval) ||
                !last_logged.compare_exchange_strong(last, now)) {
                unlogged.fetch_add(1);
                return;
            }
            // exchange reads and clears the count in one step, so each skipped error is reported
            // exactly once.
            uint64_t others = unlogged.exchange(0);
            log_line(prefix() + "conn error: " + error.text +
                     (others > 0 ? " (" + std::to_string(others) + " more since the last line)" : ""));
            return;
        }
        case ErrorKind::Other:
            log_line(prefix() + "conn error: " + error.text);
            return;
    }
}

void client_thread(UniqueFd client, std::shared_ptr<ProxyState> state) {
    note_connection_started();
    // Shared, so that the callback can still read the label and gauge after this frame is gone,
    // when a relay parks.
    auto end = std::make_shared<ClientEnd>();
    // Holds the state for a relay that outlives this call.
    RelayEnd on_end = [state, end](const Status& done) {
        // A successful end logs nothing.
        if (!done) report_conn_error(done.error(), end->label);
        end->open.reset();
        trim_memory_after_connection();
    };
    auto done = handle_client(std::move(client), *state, *end, on_end);
    // on_end is tested because a relay that took it over leaves it empty; otherwise the connection
    // is over and is reported here.
    if (on_end) on_end(done);
}

}  // namespace quib

namespace quib {

// The lambda is mutable so that the socket and state can be moved on into client_thread.
bool start_client_thread(UniqueFd client, std::shared_ptr<ProxyState> state) {
    return connection_workers().run(
        [client = std::move(client), state = std::move(state)]() mutable { client_thread(std::move(client), std::move(state)); });
}

}  // namespace quib
