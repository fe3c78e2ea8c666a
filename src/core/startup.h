#pragma once

namespace quib {

// The start-up sequence, then the accept loop. Returns the process exit
// status; in practice it returns only on a fatal start-up error.
int run_proxy();

}  // namespace quib
