#include "base/parking.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/memory.h"
#include "base/net.h"
#include "base/worker_pool.h"

namespace quib {
namespace {

constexpr int kEventsPerWait = 64;

struct Parked {
    std::vector<int> fds;
    std::move_only_function<void()> resume;
};

// The parker thread is the only reader of the epoll set; registrations and
// the table of parked pumps are guarded by `mutex`. A parked pump's
// descriptors are registered one-shot under its id and removed, all of them,
// before it is resumed, so that it can park the same descriptors again.
class Parker {
public:
    Parker() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (!epoll_.valid()) return;
        try {
            std::thread(&Parker::run, this).detach();
            started_ = true;
        } catch (const std::system_error&) {
        }
    }

    bool park(std::initializer_list<int> fds, std::move_only_function<void()> resume) {
        if (!started_) return false;
        std::lock_guard lock(mutex_);
        uint64_t id = next_id_++;
        std::vector<int> added;
        for (int fd : fds) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLONESHOT;
            event.data.u64 = id;
            if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
                forget(added);
                return false;
            }
            added.push_back(fd);
        }
        parked_.emplace(id, Parked{std::move(added), std::move(resume)});
        return true;
    }

private:
    void forget(const std::vector<int>& fds) {
        for (int fd : fds) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    }

    void run() {
        pthread_setname_np(pthread_self(), "quib-parker");
        std::array<epoll_event, kEventsPerWait> events{};
        std::deque<std::move_only_function<void()>> unstarted;
        for (;;) {
            int timeout = unstarted.empty() ? -1 : static_cast<int>(kResumeRetryInterval.count());
            // The parker never gives up: a parked pump has no one else to
            // resume it. An interrupted wait (the only failure a valid set
            // can see) finds nothing.
            int ready = std::max(::epoll_wait(epoll_.get(), events.data(), kEventsPerWait, timeout), 0);
            std::vector<std::move_only_function<void()>> due;
            {
                std::lock_guard lock(mutex_);
                for (int i = 0; i < ready; ++i) {
                    // A pump with two descriptors may show up twice in one
                    // wait; the first event took it.
                    auto found = parked_.find(events[static_cast<size_t>(i)].data.u64);
                    if (found == parked_.end()) continue;
                    forget(found->second.fds);
                    due.push_back(std::move(found->second.resume));
                    parked_.erase(found);
                }
            }
            for (auto& resume : due) unstarted.push_back(std::move(resume));
            // A resume that finds no thread waits for one; it is never
            // dropped, since only it can end its connection.
            while (!unstarted.empty() && connection_workers().run_or_keep(unstarted.front())) unstarted.pop_front();
            release_idle_stack();
        }
    }

    UniqueFd epoll_;
    bool started_ = false;
    std::mutex mutex_;
    uint64_t next_id_ = 0;
    std::unordered_map<uint64_t, Parked> parked_;
};

Parker& parker() {
    static Parker& parker = *new Parker;
    return parker;
}

}  // namespace

void start_parker() { (void)parker(); }

bool park(std::initializer_list<int> fds, std::move_only_function<void()> resume) {
    if (!parker().park(fds, std::move(resume))) return false;
    // The thread's task ends here; what it freed goes back to the system
    // soon, not only when a connection ends.
    owe_memory_trim();
    return true;
}

}  // namespace quib
