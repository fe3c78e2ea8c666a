#pragma once
// The web app's cowork taps in the exchange layer's list (exchange/taps.h):
//
//   cowork session list  a code-session resource on a metered tunnel: the
//                        spend of every session it lists, charged at the end
//   cowork event streams the session watch stream and session event streams
//                        on a metered tunnel, read as they stream, with a
//                        stream dump on dump hosts
namespace quib {

// Registers both taps, after the built-in ones; once, at start-up before the
// listener opens. False when the tap list had no room.
bool register_cowork_taps();

}  // namespace quib
