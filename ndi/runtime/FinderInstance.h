// One finder: keeps the list of live senders in the registry up to date.
#pragma once

#include "NdiTypes.h"
#include "runtime/Registry.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ndirt {

// Thread rule: public operations from any thread. The finder's own thread scans the registry
// every 100 ms, so a new sender is seen well within a second and a dead one is gone at the next
// scan after its process ended.
class FinderInstance {
public:
    FinderInstance();
    ~FinderInstance();
    FinderInstance(const FinderInstance&) = delete;
    FinderInstance& operator=(const FinderInstance&) = delete;

    // Does not wait. The array stays valid until the next call or destruction.
    const NDIlib_source_t* currentSources(uint32_t* count);
    bool waitForChange(uint32_t timeoutMs);

    static constexpr int kScanIntervalMs = 100;

private:
    void run();

    std::shared_ptr<Registry> registry_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    uint64_t generation_ = 0;
    uint64_t generationSeen_ = 0;

    std::mutex returnedMutex_;  // guards what currentSources handed out
    std::vector<std::string> returnedNames_;
    std::vector<NDIlib_source_t> returned_;

    std::atomic<bool> stop_ {false};
    std::mutex stopMutex_;
    std::condition_variable stopped_;
    std::thread thread_;
};

}  // namespace ndirt
