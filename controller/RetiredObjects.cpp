// What the clock thread no longer uses, on its way to the housekeeping thread to be destroyed.
#include "controller/RetiredObjects.h"

namespace {

template <typename T>
void moveAll(std::vector<T>& from, std::vector<T>& to)
{
    for (T& item : from)
        to.push_back(std::move(item));
    from.clear();
}

}  // namespace

void RetiredObjects::reserve(size_t count)
{
    senders.reserve(count);
    frames.reserve(count);
    receivers.reserve(count);
    rings.reserve(count);
    tasks.reserve(count);
}

bool RetiredObjects::empty() const
{
    return senders.empty() && frames.empty() && receivers.empty() && rings.empty() && tasks.empty();
}

void RetiredObjects::takeFrom(RetiredObjects& other)
{
    moveAll(other.senders, senders);
    moveAll(other.frames, frames);
    moveAll(other.receivers, receivers);
    moveAll(other.rings, rings);
    moveAll(other.tasks, tasks);
}

void RetiredObjects::destroyAll()
{
    // Senders first: pictures in their video rings go back to synchronisers destroyed below.
    for (auto& sender : senders) {
        if (sender && sender->sendInstance) {
            NDIlib_send_destroy(sender->sendInstance);
            sender->sendInstance = nullptr;
        }
    }
    senders.clear();
    // Before the synchronisers: a frame a container still held goes back to the one it came from.
    frames.clear();
    for (auto& [recv, frameSync] : receivers) {
        if (frameSync)
            NDIlib_framesync_destroy(frameSync);
        if (recv)
            NDIlib_recv_destroy(recv);
    }
    receivers.clear();
    rings.clear();
    tasks.clear();
}
