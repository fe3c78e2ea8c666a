#include "http1/response_observer.h"

namespace quib {

// Usage reading is not connected yet: the observer keeps nothing and reports
// no status and an empty usage.
void ResponseObserver::feed(std::string_view) {}

bool ResponseObserver::body_ended() const { return false; }

ObservedResponse ResponseObserver::finish() { return ObservedResponse{}; }

}  // namespace quib
