// One finder: keeps the list of live senders in the registry up to date.
#pragma once

#include "NdiTypes.h"
#include "runtime/GroupList.h"
#include "runtime/Registry.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ndirt {

// Thread rule: public operations from any thread. The finder's own thread looks at the registry
// when it changes (an announcement made, closed, its sender's process ending included, or
// removed), and scans it whole every second all the same; without a watch on the folder it scans
// every 100 ms. A new sender is seen at once, a dead one within a second.
class FinderInstance {
public:
    // Sees the senders announced in one of `groups`.
    explicit FinderInstance(GroupList groups = GroupList::parse(nullptr));
    ~FinderInstance();
    FinderInstance(const FinderInstance&) = delete;
    FinderInstance& operator=(const FinderInstance&) = delete;

    // Does not wait. The array stays valid until the next call or destruction.
    const NDIlib_source_t* currentSources(uint32_t* count);
    bool waitForChange(uint32_t timeoutMs);

    static constexpr int kScanIntervalMs = 100;
    static constexpr int kWatchedScanIntervalMs = 1000;

private:
    void run();
    // Waits for a change of the registry, the backstop's time or the stop; true when it is time
    // to read the registry.
    bool waitForRegistry(int watchFd, std::chrono::steady_clock::time_point fullScanDue);

    std::shared_ptr<Registry> registry_;
    const GroupList groups_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    uint64_t generation_ = 0;
    uint64_t generationSeen_ = 0;

    std::mutex returnedMutex_;  // guards what currentSources handed out
    std::vector<std::string> returnedNames_;
    std::vector<NDIlib_source_t> returned_;

    std::atomic<bool> stop_ {false};
    int stopFd_ = -1;  // an eventfd that wakes the watch at the stop
    std::mutex stopMutex_;
    std::condition_variable stopped_;
    std::thread thread_;
};

}  // namespace ndirt
