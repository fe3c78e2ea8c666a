/*
 * Holds up to kMaxUpgradedSessionReaders function pairs, appended by registration after checking
 * for room and both pointers. Opening walks the filled slots in order, and the first reader whose
 * `matches` accepts opens the session. Its result is returned even when it is null, and no later
 * reader is tried.
 */
#include "exchange/upgraded_session.h"

#include <array>
#include <atomic>

namespace quib {
namespace {

std::array<UpgradedSessionReader, kMaxUpgradedSessionReaders> readers{};
std::atomic<size_t> reader_count{0};

}  // namespace

UpgradedSession::~UpgradedSession() = default;

bool register_upgraded_session_reader(UpgradedSessionReader reader) {
    size_t at = reader_count.load();
    if (at >= readers.size() || reader.matches == nullptr || reader.open == nullptr) return false;
    // The slot is written before the count is raised, so a reader that sees the count also sees
    // the entry.
    readers[at] = reader;
    reader_count.store(at + 1);
    return true;
}

std::unique_ptr<UpgradedSession> open_upgraded_session(const UpgradeStart& start) {
    size_t count = reader_count.load();
    for (size_t i = 0; i < count; ++i) {
        if (readers[i].matches(start.connection.host, start.target)) return readers[i].open(start);
    }
    return nullptr;
}

}  // namespace quib
