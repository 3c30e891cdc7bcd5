// Discovery: the NDI sources on the network, without this engine's own senders, and the channel
// counts of those that nothing receives.
#include "input/NDISourceFinder.h"

#include "records/ThreadName.h"
#include "NdiNetwork.h"

#include <QtCore/QDebug>
#include <QtCore/QLoggingCategory>
#include <QtCore/QString>

#include <algorithm>
#include <iostream>

namespace {

// How long the discovery thread waits for the library to announce a change before it looks at
// the probe schedule again while something is under way (a probe, a received source, a name held
// back), and at most when nothing is: idle, it wakes once a second.
constexpr uint32_t kWatchMs = 250;
constexpr auto kIdleWatch = std::chrono::milliseconds(1000);
// How often the known names are written out with --verbose.
constexpr auto kPrintEvery = std::chrono::seconds(2);
// A peer that connects and drops over and over must not hold a probe forever: after this many
// status changes the probe counts as one that brought nothing.
constexpr int kMaxStatusChanges = 16;
// Captures wait at most this long at a time, so that a stop ends a probe soon.
constexpr auto kCaptureSlice = std::chrono::milliseconds(100);

NDIlib_recv_instance_t makeProbeReceiver(const std::string& name, NDIlib_recv_bandwidth_e bandwidth)
{
    NDIlib_recv_create_v3_t settings;
    settings.source_to_connect_to.p_ndi_name = name.c_str();
    settings.source_to_connect_to.p_url_address = nullptr;
    settings.color_format = NDIlib_recv_color_format_UYVY_BGRA;
    settings.bandwidth = bandwidth;
    settings.allow_video_fields = true;
    settings.p_ndi_recv_name = nullptr;
    return NDIlib_recv_create_v4(&settings);
}

}  // namespace

NDISourceFinder::NDISourceFinder()
{
    NDIlib_find_create_t settings;
    settings.show_local_sources = true;
    settings.p_groups = NdiNetwork::groupsOrNull();
    settings.p_extra_ips = NdiNetwork::extraIpsOrNull();
    findInstance = NDIlib_find_create_v3(&settings);
}

NDISourceFinder::~NDISourceFinder()
{
    stop();
    destroyFinder();
}

void NDISourceFinder::start()
{
    if (thread_.joinable() || stopping())
        return;
    for (size_t i = 0; i < kProbeWorkers; ++i)
        workers_.emplace_back([this] { worker(); });
    thread_ = std::thread([this] { run(); });
}

void NDISourceFinder::stop()
{
    {
        std::lock_guard<std::mutex> lock(probeMutex_);
        stopping_.store(true, std::memory_order_release);
        probeQueue_.clear();
    }
    probeWake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    for (auto& worker : workers_)
        worker.join();
    workers_.clear();
}

void NDISourceFinder::destroyFinder()
{
    if (findInstance) {
        NDIlib_find_destroy(findInstance);
        findInstance = nullptr;
    }
}

bool NDISourceFinder::splitName(const std::string& fullName, std::string& machine,
                                std::string& inner)
{
    const size_t open = fullName.find('(');
    const size_t close = fullName.find(')');
    if (open == std::string::npos || close == std::string::npos)
        return false;
    // The character in front of the parenthesis is the separating space, whatever it is.
    machine = fullName.substr(0, open > 0 ? open - 1 : 0);
    for (char& c : machine)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    // A ")" in front of the first "(" leaves no inner part.
    inner = close > open ? fullName.substr(open + 1, close - open - 1) : std::string();
    return true;
}

void NDISourceFinder::run()
{
    nameThisThread("vltrn-discover");
    auto nextLook = Clock::now();
    auto nextSchedule = Clock::now();
    while (!stopping()) {
        // Wakes at once on a change of the library's list; otherwise at the next look due.
        const auto before = Clock::now();
        const auto due = std::min({nextLook, nextSchedule, before + kIdleWatch});
        // Rounded up: a wait that ends just short of the look due would cost a second wake-up.
        const auto wait = uint32_t(std::clamp<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(due - before).count(), 1, kIdleWatch.count()));
        const bool changed = findInstance && NDIlib_find_wait_for_sources(findInstance, wait);
        if (stopping())
            break;
        if (!findInstance)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        const auto now = Clock::now();
        if (changed || now >= nextLook || deferred_) {
            deferred_ = false;
            discover();
            nextLook = now + (deferred_ ? std::chrono::milliseconds(kWatchMs) : kIdleWatch);
        }
        nextSchedule = scheduleProbes(now);
    }
}

bool NDISourceFinder::discover()
{
    if (!isProgramRunning.load(std::memory_order_acquire))
        return false;
    uint32_t count = 0;
    const NDIlib_source_t* found =
        findInstance ? NDIlib_find_get_current_sources_v2(findInstance, &count) : nullptr;
    std::vector<std::string> names;
    names.reserve(count);
    for (uint32_t i = 0; found && i < count; ++i) {
        const char* name = found[i].p_ndi_name;
        if (!name || !*name)
            continue;
        std::string machine;
        std::string inner;
        std::string fullName(name);
        if (splitName(fullName, machine, inner))
            names.push_back(std::move(fullName));
    }
    std::set<std::string> seen;
    {
        // Own senders are this engine's, by the names the library gave them.
        std::unique_lock<std::mutex> model;
        if (listener)
            model = listener->lockModel();
        const bool making = listener && listener->sendersBeingMade();
        for (std::string& name : names) {
            if (listener && listener->isOwnSource(name))
                continue;
            // It may be a sender of ours announced a moment before it is in the tables.
            if (making && sources.count(name) == 0) {
                deferred_ = true;
                continue;
            }
            seen.insert(std::move(name));
        }
    }
    const bool changed = seen != sources;
    if (changed) {
        std::cerr << "set changed" << std::endl;
        std::lock_guard<std::mutex> lock(mutex);
        sources = std::move(seen);
        if (listener && isProgramRunning.load(std::memory_order_acquire))
            listener->sourceListChanged(sources);
    }
    printKnown();
    return changed;
}

void NDISourceFinder::printKnown()
{
    // Hundreds of names every few seconds are for whoever asked for debug lines.
    if (!QLoggingCategory::defaultCategory()->isDebugEnabled())
        return;
    const auto now = Clock::now();
    if (now < nextPrint_)
        return;
    nextPrint_ = now + kPrintEvery;
    for (const auto& name : sources)
        qDebug().noquote() << QString::fromStdString(name);
}

NDISourceFinder::Clock::time_point NDISourceFinder::scheduleProbes(Clock::time_point now)
{
    struct Candidate {
        const std::string* name;
        bool received;
        int32_t known;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(sources.size());
    {
        std::unique_lock<std::mutex> model;
        if (listener)
            model = listener->lockModel();
        for (const std::string& name : sources) {
            bool received = false;
            int32_t known = -1;
            if (listener)
                listener->sourceUse(name, received, known);
            candidates.push_back({&name, received, known});
        }
    }
    const auto reprobe = reprobeInterval_.load(std::memory_order_relaxed);
    const auto retry = kRetryAfter;
    const auto soon = now + std::chrono::milliseconds(kWatchMs);
    Clock::time_point next = Clock::time_point::max();
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(probeMutex_);
        if (stopping())
            return next;
        // Sources that left forget their schedule: one that returns is probed at once.
        for (auto it = probeStates_.begin(); it != probeStates_.end();) {
            if (sources.count(it->first) == 0 && !it->second.busy)
                it = probeStates_.erase(it);
            else
                ++it;
        }
        for (const Candidate& c : candidates) {
            ProbeState& state = probeStates_[*c.name];
            if (c.received) {
                // Its routing receiver tells its count; once it is let go the count is fresh.
                state.done = true;
                state.lastDone = now;
                state.failures = 0;
                next = std::min(next, soon);
                continue;
            }
            if (state.busy) {
                next = std::min(next, soon);
                continue;
            }
            auto interval = reprobe;
            if (c.known < 0 && state.failures > 0) {
                // Nothing found: looked at again sooner, less often each time it finds nothing.
                interval = std::min(reprobe, retry * (1 << std::min(state.failures - 1, 10)));
            }
            if (state.done && now - state.lastDone < interval) {
                next = std::min(next, state.lastDone + interval);
                continue;
            }
            state.busy = true;
            probeQueue_.emplace_back(*c.name, c.known);
            queued = true;
            next = std::min(next, soon);
        }
    }
    if (queued)
        probeWake_.notify_all();
    return next;
}

void NDISourceFinder::worker()
{
    nameThisThread("vltrn-probe");
    std::unique_lock<std::mutex> lock(probeMutex_);
    for (;;) {
        probeWake_.wait(lock, [this] { return stopping() || !probeQueue_.empty(); });
        if (stopping())
            return;
        auto [name, known] = std::move(probeQueue_.front());
        probeQueue_.pop_front();
        lock.unlock();
        probe(name, known);
        lock.lock();
        probesDone_.fetch_add(1, std::memory_order_relaxed);
        const auto state = probeStates_.find(name);
        if (state != probeStates_.end()) {
            state->second.busy = false;
            state->second.done = true;
            state->second.lastDone = Clock::now();
        }
    }
}

void NDISourceFinder::finish(const std::string& name, int32_t known, int found)
{
    {
        std::lock_guard<std::mutex> lock(probeMutex_);
        const auto state = probeStates_.find(name);
        if (state != probeStates_.end())
            state->second.failures = found < 0 ? state->second.failures + 1 : 0;
    }
    // Only news: a steady count costs the routing and the page nothing.
    if (found != known && listener && !stopping())
        listener->updateSourceChannelCounts(name, found);
}

void NDISourceFinder::probe(const std::string& name, int32_t known)
{
    // A source known to carry only pictures is looked at once at the lowest bandwidth, which
    // also shows audio it may have started to send.
    if (known == 0) {
        probePictures(name, known);
        return;
    }
    NDIlib_recv_instance_t receiver = makeProbeReceiver(name, NDIlib_recv_bandwidth_audio_only);
    probeConnections_.fetch_add(1, std::memory_order_relaxed);
    const auto wait = known > 0 ? waits_.audioKnown : waits_.audioUnknown;
    const auto deadline = Clock::now() + wait;
    int found = -1;  // -1: no audio came
    for (int changes = 0; changes < kMaxStatusChanges && !stopping();) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        NDIlib_audio_frame_v3_t audio;
        const NDIlib_frame_type_e type = NDIlib_recv_capture_v3(
            receiver, nullptr, &audio, nullptr, uint32_t(std::min(left, kCaptureSlice).count()));
        if (type == NDIlib_frame_type_status_change)
            ++changes;
        if (type == NDIlib_frame_type_status_change || type == NDIlib_frame_type_none)
            continue;
        if (type == NDIlib_frame_type_audio) {
            found = audio.no_channels;
            NDIlib_recv_free_audio_v3(receiver, &audio);
        }
        break;
    }
    NDIlib_recv_destroy(receiver);
    if (stopping())
        return;
    if (found > 0) {
        finish(name, known, found);
        return;
    }
    probePictures(name, known);
}

void NDISourceFinder::probePictures(const std::string& name, int32_t known)
{
    NDIlib_recv_instance_t receiver = makeProbeReceiver(name, NDIlib_recv_bandwidth_lowest);
    probeConnections_.fetch_add(1, std::memory_order_relaxed);
    const auto deadline = Clock::now() + waits_.pictures;
    int found = -1;
    for (int changes = 0; changes < kMaxStatusChanges && !stopping();) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        NDIlib_video_frame_v2_t video;
        NDIlib_audio_frame_v2_t audio;
        const NDIlib_frame_type_e type = NDIlib_recv_capture_v2(
            receiver, &video, &audio, nullptr, uint32_t(std::min(left, kCaptureSlice).count()));
        if (type == NDIlib_frame_type_status_change)
            ++changes;
        if (type == NDIlib_frame_type_status_change || type == NDIlib_frame_type_none)
            continue;
        if (type == NDIlib_frame_type_video) {
            NDIlib_recv_free_video_v2(receiver, &video);
            found = 0;
        } else if (type == NDIlib_frame_type_audio) {
            const int channels = audio.no_channels;
            NDIlib_recv_free_audio_v2(receiver, &audio);
            // An audio frame without channels says nothing yet: wait on for a picture.
            if (channels <= 0)
                continue;
            found = channels;
        }
        break;
    }
    NDIlib_recv_destroy(receiver);
    if (stopping())
        return;
    finish(name, known, found);
}
