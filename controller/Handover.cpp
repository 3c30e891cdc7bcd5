// The clock thread's hand-over to the housekeeping thread.
#include "controller/Handover.h"

#include "records/ProgramState.h"

#include <string>
#include <utility>

Handover::Handover(CommandQueue& queue, const std::vector<SourceSlot>& records)
    : queue_(queue), records_(records)
{
    retired_.reserve(kRoom);
    requests_.reserve(kRoom);
    counts_.reserve(kRoom);
}

bool Handover::give(RetiredObjects& retiring, std::vector<ReceiverRequest>& requests,
                    std::vector<CountReport>& counts)
{
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;  // the housekeeping thread is taking the last lot: the next block hands these
    if (retiring.empty() && requests.empty() && counts.empty())
        return false;
    // The last lot not collected yet and no room for this one: it waits, rather than the lists
    // growing here.
    if (!retired_.canTake(retiring) || requests_.capacity() - requests_.size() < requests.size() ||
        counts_.capacity() - counts_.size() < counts.size())
        return true;
    retired_.takeFrom(retiring);
    for (const ReceiverRequest& request : requests)
        requests_.push_back(request);
    requests.clear();
    for (const CountReport& count : counts)
        counts_.push_back(count);
    counts.clear();
    return true;
}

void Handover::collect()
{
    RetiredObjects retired;
    std::vector<ReceiverRequest> requests;
    std::vector<CountReport> counts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (retired_.empty() && requests_.empty() && counts_.empty())
            return;
        std::swap(retired, retired_);
        std::swap(requests, requests_);
        std::swap(counts, counts_);
        retired_.reserve(kRoom);
        requests_.reserve(kRoom);
        counts_.reserve(kRoom);
    }
    retired.destroyAll();
    if (requests.empty() && counts.empty())
        return;
    std::vector<std::pair<std::string, int32_t>> receivers;
    std::vector<std::pair<std::string, int32_t>> changed;
    {
        std::lock_guard<std::mutex> lock(queue_.mutex());
        const auto nameOf = [this](size_t slot) -> const std::string* {
            if (slot >= records_.size() || !records_[slot].inUse)
                return nullptr;
            return &records_[slot].name;
        };
        for (const ReceiverRequest& request : requests)
            if (const std::string* name = nameOf(request.slot))
                receivers.emplace_back(*name, request.bandwidth);
        for (const CountReport& count : counts)
            if (const std::string* name = nameOf(count.slot))
                changed.emplace_back(*name, count.channels);
    }
    for (const auto& [name, bandwidth] : receivers) {
        if (!isProgramRunning.load(std::memory_order_acquire))
            break;
        SourceSlot settings(name);
        settings.recvSettings.source_to_connect_to.p_ndi_name = settings.name.c_str();
        // Each connection costs the network what it asks for: audio only, unless the source's
        // pictures are passed through.
        settings.recvSettings.bandwidth = NDIlib_recv_bandwidth_e(bandwidth);
        command::ReceiverCreated made {name, nullptr, nullptr, bandwidth};
        made.recv = NDIlib_recv_create_v4(&settings.recvSettings);
        made.frameSync = made.recv ? NDIlib_framesync_create(made.recv) : nullptr;
        queue_.push(std::move(made));
    }
    // Applied through the queue like a probe's report, so the page learns it the same way.
    for (const auto& [name, channels] : changed) {
        queue_.push(command::SourceChannelsChanged {name, channels});
    }
}
