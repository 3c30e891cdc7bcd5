// One finder: keeps the list of live senders in the registry up to date.
#include "runtime/FinderInstance.h"

#include <pthread.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

namespace ndirt {

FinderInstance::FinderInstance(GroupList groups) : registry_(Registry::open()), groups_(std::move(groups))
{
    if (registry_)
        names_ = registry_->liveNames(groups_);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread(&FinderInstance::run, this);
}

FinderInstance::~FinderInstance()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_.store(true, std::memory_order_release);
    }
    stopped_.notify_all();
    if (stopFd_ >= 0) {
        const uint64_t one = 1;
        (void)!write(stopFd_, &one, sizeof one);
    }
    thread_.join();
    if (stopFd_ >= 0)
        close(stopFd_);
}

bool FinderInstance::waitForRegistry(int watchFd, std::chrono::steady_clock::time_point fullScanDue)
{
    // Reading every announcement costs a few system calls each: with hundreds of senders that is
    // done when something changed, and once a second as a backstop, not ten times a second.
    if (watchFd < 0 || stopFd_ < 0) {
        std::unique_lock<std::mutex> lock(stopMutex_);
        stopped_.wait_for(lock, std::chrono::milliseconds(kScanIntervalMs),
                          [this] { return stop_.load(std::memory_order_acquire); });
        return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(fullScanDue - std::chrono::steady_clock::now());
    pollfd fds[2] = {{watchFd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int ready = poll(fds, 2, int(std::max<int64_t>(0, left.count())));
    if (ready <= 0)
        return ready == 0;  // the backstop's time, or an interrupted wait (looked at again)
    if (!(fds[0].revents & POLLIN))
        return false;
    // Every event means the same: look again. A burst of them is one look.
    alignas(inotify_event) char events[4096];
    while (read(watchFd, events, sizeof events) > 0) {
    }
    return true;
}

void FinderInstance::run()
{
    // Named so that top, perf and gdb tell the runtime's threads from the engine's.
    pthread_setname_np(pthread_self(), "ndi-find");
    const int watchFd = registry_ ? registry_->watchChanges() : -1;
    auto fullScanDue = std::chrono::steady_clock::now();
    while (!stop_.load(std::memory_order_acquire)) {
        const bool look = waitForRegistry(watchFd, fullScanDue);
        if (!registry_ || stop_.load(std::memory_order_acquire) || !look)
            continue;
        fullScanDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchedScanIntervalMs);
        std::vector<std::string> names = registry_->liveNames(groups_);
        std::lock_guard<std::mutex> lock(mutex_);
        if (names != names_) {
            names_ = std::move(names);
            ++generation_;
            changed_.notify_all();
        }
    }
    if (watchFd >= 0)
        close(watchFd);
}

const NDIlib_source_t* FinderInstance::currentSources(uint32_t* count)
{
    std::lock_guard<std::mutex> returnedLock(returnedMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        returnedNames_ = names_;
        generationSeen_ = generation_;
    }
    returned_.clear();
    for (const std::string& name : returnedNames_) {
        NDIlib_source_t source;
        source.p_ndi_name = name.c_str();
        returned_.push_back(source);
    }
    if (count)
        *count = uint32_t(returned_.size());
    return returned_.empty() ? nullptr : returned_.data();
}

bool FinderInstance::waitForChange(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return generation_ != generationSeen_; });
}

}  // namespace ndirt
