#pragma once
// The pump code both relays share: taking both legs over, a pump's buffers
// and read loop, waiting for input with the silence limit, thread names.
//
// How a relay uses it: the connection thread takes the legs over
// (`adopt_relay_legs`), runs the request pump (`pump_plaintext` over the
// client) on a connection worker and the response pump (`pump_responses`
// over the upstream) on itself. A pump idle for kParkAfter parks and later
// starts its loop again on a worker (base/parking.h). Each pump forwards what it
// reads before it hands the bytes to the relay's observer. The request pump
// wakes the response pump through the legs' eventfd (client resets, the
// client's end); once the client has gone, the response pump gives the
// upstream kUpstreamReadLimitAfterClient of silence at most.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/net.h"
#include "base/parking.h"
#include "tls/tls_conn.h"
#include "tls/tls_duplex.h"

namespace quib {

// Ciphertext read per socket read, in both directions of both relays. A
// read that fills the slice means more is waiting: the reads that follow
// take up to kMaxReadSlice, until one comes back short.
inline constexpr size_t kReadSlice = 64 * 1024;
inline constexpr size_t kMaxReadSlice = 256 * 1024;
// While the upstream streams (a read filled the slice), the response pump
// looks for room in the client's socket before its next read; a client
// without room is waited for (a slow reader is paced instead of blocking a
// send with a slice in hand), and once that wait outlasts this the pump
// gives its buffers back meanwhile.
inline constexpr std::chrono::milliseconds kClientRoomGrace{5};
// A pump whose peer goes quiet keeps its buffers, and the TLS buffers of
// both connections, for this long before it gives them back: a peer that
// answers sooner (the client's next request right after a response, the next
// piece of a stream) finds them in hand instead of allocated anew.
inline constexpr std::chrono::milliseconds kShedBuffersAfter{5};
// Once the client has gone, the upstream may stay silent this long before
// the response pump gives up on it.
inline constexpr std::chrono::milliseconds kUpstreamReadLimitAfterClient{5000};

// Takes how a relay ended, once both its pumps have (see `relay_outcome`).
using RelayEnd = std::move_only_function<void(const Status&)>;

// Hands a relay's outcome to its RelayEnd when destroyed. Declared first in a
// relay's connection object, it goes last: the report comes once both TLS
// connections and every descriptor are gone.
struct EndReport {
    explicit EndReport(RelayEnd on_end_in) : on_end(std::move(on_end_in)) {}
    EndReport(const EndReport&) = delete;
    EndReport& operator=(const EndReport&) = delete;
    ~EndReport() {
        if (on_end) on_end(outcome);
    }

    RelayEnd on_end;
    Status outcome;
};

// Names the calling thread (at most 15 characters show).
void name_thread(const char* name);

// Both legs of a relay taken over for two pumps: a duplex per connection,
// each duplex's socket (owned by the duplex, open as long as it lives; the
// pumps read, wait and park on it), and an eventfd for one pump to wake the
// other. Three descriptors in all.
struct RelayLegs {
    std::unique_ptr<TlsDuplex> client;
    std::unique_ptr<TlsDuplex> upstream;
    int client_socket = -1;
    int upstream_socket = -1;
    UniqueFd wake;
};

// Takes both connections over (handshakes done); fails when a descriptor
// cannot be had or a TLS connection cannot be adopted.
Result<RelayLegs> adopt_relay_legs(TlsConn client, TlsConn upstream);

// Wakes the response pump of `legs`.
void wake_response_pump(const RelayLegs& legs);

// A pump's buffers: ciphertext read from the socket and the plaintext it
// yields. Taken while data flows and given back once the pump's peer has
// kept quiet for kShedBuffersAfter, so that an idle connection holds neither.
struct PumpBuffers {
    std::string ciphertext;
    std::string plaintext;
    // Makes `ciphertext` at least `slice` bytes long, without zero-filling.
    void take(size_t slice) {
        if (ciphertext.size() < slice) ciphertext.resize_and_overwrite(slice, [slice](char*, size_t) { return slice; });
    }
    void release() {
        std::string().swap(ciphertext);
        std::string().swap(plaintext);
    }
};

// Reads up to `slice` bytes of ciphertext from `fd` into `buffers`, feeds
// them to `duplex` and leaves the plaintext in `buffers.plaintext`. Returns
// the number of ciphertext bytes read (0: end of stream).
Result<size_t> read_plaintext(TlsDuplex& duplex, int fd, size_t slice, PumpBuffers& buffers);

// When a pump's peer has kept quiet: gives its buffers back, and the TLS
// buffers of both connections that grew while data flowed.
void shed_idle_buffers(PumpBuffers& buffers, TlsDuplex& a, TlsDuplex& b);

// Which way a pump moves bytes. Every pump counts the TLS bytes it reads
// from its peer in the relayed-bytes metric, as blind tunnels count theirs,
// so that the metric has one unit.
enum class Direction { ToUpstream, ToClient };

// Parks the pump of `legs` that moves bytes `direction` (see base/parking.h):
// the request pump waits on the client, the response pump on the upstream
// and the wake descriptor. `resume` runs the pump again.
bool park_pump(const RelayLegs& legs, Direction direction, std::move_only_function<void()> resume);

// How a read loop stopped: its input ended (or its handler stopped it), or it
// parked (see base/parking.h) and runs again from the start when resumed.
enum class Pumped { Ended, Parked };

// A pump's read loop: reads ciphertext from `read_fd` (the caller's own
// handle on the duplex's socket) in steps of `slice` bytes (kMaxReadSlice
// while reads fill their step), feeds it to
// `duplex` and hands each non-empty piece of plaintext to `on_plaintext`,
// starting with what the TLS state already holds. Ends at the socket's end
// of stream, the peer's close_notify (it sends nothing more), a read or TLS
// error, or when `on_plaintext` returns false.
// Once it has waited kShedBuffersAfter for the socket it gives its buffers
// back and calls `on_idle` (if set). With `park` set, a wait that lasts
// kParkAfter more calls it,
// and the loop returns Parked when it returns true (the pump's resume task
// now owns the pump). Returns the read or TLS error that ended it; an end of
// stream or a stop asked for by `on_plaintext` is Ended.
Result<Pumped> pump_plaintext(TlsDuplex& duplex, int read_fd, size_t slice, Direction direction,
                              const std::function<bool(const std::string&)>& on_plaintext,
                              const std::function<void()>& on_idle = {}, const std::function<bool()>& park = {});

// Why a response pump ended.
enum class PumpEnd {
    UpstreamEof,          // the upstream's TCP end of stream
    UpstreamCloseNotify,  // the upstream's close_notify: it sends nothing more
    ReadError,
    TlsError,
    Silent,   // the client had gone and the upstream stayed silent for the limit
    ClientClosed,  // the client closed politely (close_notify) with nothing left to answer
    Stopped,  // the relay's observer asked to stop
    Parked,   // not an end: the pump parked and runs again when resumed
};

struct PumpExit {
    PumpEnd end = PumpEnd::Stopped;
    Error error;  // for ReadError and TlsError
};

// What the response pump does with its input.
struct ResponsePumpHooks {
    // Each non-empty piece of upstream plaintext; false ends the pump.
    std::function<bool(std::string_view)> on_plaintext;
    // The wake descriptor fired; returns whether it is still watched.
    std::function<bool()> on_woken;
    // If set: called when the pump has waited kParkAfter for the upstream
    // while the client is still there; true means it parked on the upstream
    // and the wake descriptor (the pump returns Parked).
    std::function<bool()> park;
    // If set: called once the client has gone, before each wait; true means
    // the client closed politely and nothing is left to answer, so the pump
    // ends at once (ClientClosed) instead of waiting on the upstream.
    std::function<bool()> released;
};

// The response pump's read loop over the upstream of `legs`: forwards
// nothing itself (`on_plaintext` does). Ends at the upstream's end of stream
// or close_notify, a read or TLS error, when `on_plaintext` returns false, or
// after kUpstreamReadLimitAfterClient of silence once `client_gone` is set;
// returns Parked when it parked (see `ResponsePumpHooks::park`).
PumpExit pump_responses(RelayLegs& legs, const std::atomic<bool>& client_gone, const ResponsePumpHooks& hooks);

// How a relayed connection ended, from how its two pumps ended: the response
// pump's read or TLS error, else the request pump's error, else success (ends
// of stream, close_notify, silence and stops are not errors). The
// connection's thread logs what this returns.
Status relay_outcome(const Status& requests, const PumpExit& responses);

}  // namespace quib
