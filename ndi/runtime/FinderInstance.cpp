// One finder: keeps the list of live senders in the registry up to date.
#include "runtime/FinderInstance.h"

namespace ndirt {

FinderInstance::FinderInstance() : registry_(Registry::open())
{
    if (registry_)
        names_ = registry_->liveNames();
    thread_ = std::thread(&FinderInstance::run, this);
}

FinderInstance::~FinderInstance()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_.store(true, std::memory_order_release);
    }
    stopped_.notify_all();
    thread_.join();
}

void FinderInstance::run()
{
    while (!stop_.load(std::memory_order_acquire)) {
        {
            std::unique_lock<std::mutex> lock(stopMutex_);
            stopped_.wait_for(lock, std::chrono::milliseconds(kScanIntervalMs),
                              [this] { return stop_.load(std::memory_order_acquire); });
        }
        if (!registry_ || stop_.load(std::memory_order_acquire))
            continue;
        std::vector<std::string> names = registry_->liveNames();
        std::lock_guard<std::mutex> lock(mutex_);
        if (names != names_) {
            names_ = std::move(names);
            ++generation_;
            changed_.notify_all();
        }
    }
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
