#include "core/startup.h"

#include <unistd.h>

#include "core/proxy_state.h"

namespace quib {

TrafficLog::~TrafficLog() {
    if (fd >= 0) ::close(fd);
}

int run_proxy() { return 0; }

}  // namespace quib
