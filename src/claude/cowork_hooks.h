#pragma once
// The HTTP/2 relay's hooks into the Claude code-session ("cowork") readers:
// session resources (whose responses list sessions with their cumulative
// usage), the session watch stream and session event streams. Each spend a
// reader finds comes back as a Delta, which the relay emits as a synthetic
// exchange on the tunnel.
#include "claude/cowork_delta.h"
#include "claude/cowork_emit.h"
#include "claude/session_resource.h"
#include "claude/watch_stream.h"
