// What the clock thread no longer uses, on its way to the housekeeping thread to be destroyed.
#include "controller/RetiredObjects.h"

namespace {

// Items are appended one by one, so the target keeps its own storage and whatever it already
// holds. As long as its capacity suffices, nothing is allocated.
template <typename T>
void moveAll(std::vector<T>& from, std::vector<T>& to)
{
    for (T& item : from)
        to.push_back(std::move(item));
    // Needed even after the moves: a moved pair of raw NDI handles still holds both pointers, and
    // leaving it here would get them destroyed twice. The capacity stays for the next round.
    from.clear();
}

// The subtraction cannot wrap, since capacity is never below size. With capacity 64 and 60 items
// held, a count of 4 fits and 5 does not.
template <typename T>
bool hasRoom(const std::vector<T>& list, size_t count)
{
    return list.capacity() - list.size() >= count;
}

}  // namespace

// Sets a total capacity, whatever the lists already hold, whereas makeRoom adds to the current
// sizes.
void RetiredObjects::reserve(size_t count)
{
    senders.reserve(count);
    senderNodes.reserve(count);
    frames.reserve(count);
    indexEntries.reserve(count);
    receivers.reserve(count);
    rings.reserve(count);
    tasks.reserve(count);
    names.reserve(count);
}

bool RetiredObjects::canTake(const RetiredObjects& other) const
{
    return hasRoom(senders, other.senders.size()) && hasRoom(senderNodes, other.senderNodes.size()) &&
           hasRoom(frames, other.frames.size()) &&
           hasRoom(indexEntries, other.indexEntries.size()) && hasRoom(receivers, other.receivers.size()) &&
           hasRoom(rings, other.rings.size()) && hasRoom(tasks, other.tasks.size()) &&
           hasRoom(names, other.names.size());
}

void RetiredObjects::makeRoom(size_t count)
{
    senders.reserve(senders.size() + count);
    senderNodes.reserve(senderNodes.size() + count);
    frames.reserve(frames.size() + count);
    indexEntries.reserve(indexEntries.size() + count);
    // Twice the count, matching the test in roomFor: after makeRoom(8) there is space for 16 more
    // pairs, so roomFor(8) holds.
    receivers.reserve(receivers.size() + count * 2);
    rings.reserve(rings.size() + count);
    tasks.reserve(tasks.size() + count);
    names.reserve(names.size() + count);
}

bool RetiredObjects::empty() const
{
    return senders.empty() && senderNodes.empty() && frames.empty() &&
           indexEntries.empty() && receivers.empty() && rings.empty() && tasks.empty() &&
           names.empty();
}

bool RetiredObjects::roomFor(size_t count) const
{
    return hasRoom(senders, count) && hasRoom(senderNodes, count) && hasRoom(frames, count) &&
           hasRoom(indexEntries, count) && hasRoom(receivers, count * 2) && hasRoom(rings, count) &&
           hasRoom(tasks, count) && hasRoom(names, count);
}

// Appends without checking capacity, so a caller that must not allocate asks canTake first.
void RetiredObjects::takeFrom(RetiredObjects& other)
{
    moveAll(other.senders, senders);
    moveAll(other.senderNodes, senderNodes);
    moveAll(other.frames, frames);
    moveAll(other.indexEntries, indexEntries);
    moveAll(other.receivers, receivers);
    moveAll(other.rings, rings);
    moveAll(other.tasks, tasks);
    moveAll(other.names, names);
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
    for (auto& node : senderNodes) {
        // The node handle is tested before mapped() is called, because mapped() on an empty handle
        // is undefined behaviour.
        if (node && node.mapped() && node.mapped()->sendInstance) {
            NDIlib_send_destroy(node.mapped()->sendInstance);
            node.mapped()->sendInstance = nullptr;
        }
    }
    senderNodes.clear();
    indexEntries.clear();
    // Before the synchronisers: a frame a container still held goes back to the one it came from.
    frames.clear();
    for (auto& [recv, frameSync] : receivers) {
        // The synchroniser draws on its receiver, so it has to go while the receiver still exists.
        // Either half of the pair may be null.
        if (frameSync)
            NDIlib_framesync_destroy(frameSync);
        if (recv)
            NDIlib_recv_destroy(recv);
    }
    receivers.clear();
    rings.clear();
    tasks.clear();
    names.clear();
}
