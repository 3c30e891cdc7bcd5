// Discovery: the NDI sources on the network, without this engine's own senders, and the channel
// counts of those that nothing receives.
#pragma once

#include "NdiLib.h"
#include "records/ProgramState.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// On a real network every receiver is a connection that makes the source send, and most sources
// encode only while someone is connected: discovery itself connects to nothing. It watches the
// library's list from its own thread, so a source shows within a fraction of a second of its
// announcement. A source the routing receives learns its channel count from that receiver's
// frames; every other source is probed with a short-lived audio-only receiver, a few at a time,
// once when it appears and then at most once a minute.
//
// Threads: see THREADS.md (discovery, probe workers). start, stop and the setters from the
// owner's thread (the GUI thread).
class NDISourceFinder {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // The reported set changed; called with `sources` after it was replaced, under `mutex`.
        virtual void sourceListChanged(const std::set<std::string>& sources) = 0;
        // The controller's model lock, held while the two queries below are asked.
        virtual std::unique_lock<std::mutex> lockModel() = 0;
        // Whether the full name is one of this engine's own senders, as the library names it.
        virtual bool isOwnSource(const std::string& fullName) = 0;
        // Whether senders of this engine are being made and not yet known to isOwnSource: a
        // name not seen before then waits for the next look.
        virtual bool sendersBeingMade() = 0;
        // Whether the routing takes from the source (its own receiver then tells its count), and
        // the count the engine holds for it (-1 when it holds none).
        virtual void sourceUse(const std::string& name, bool& received, int32_t& known) = 0;
        // A probe found a count other than the one the engine holds.
        virtual void updateSourceChannelCounts(const std::string& name, int channels) = 0;
    };

    // How long a probe waits for each kind of frame.
    struct ProbeWaits {
        std::chrono::milliseconds audioKnown {1000};    // a source known to carry audio
        std::chrono::milliseconds audioUnknown {500};   // any other
        std::chrono::milliseconds pictures {1000};      // the lowest-bandwidth look for pictures
    };
    // Probes under way at once: enough that 200 sources are counted within a few seconds, few
    // enough that the network and the sources notice little.
    static constexpr size_t kProbeWorkers = 16;

    // Creates the NDI finder (show local sources, in the groups and with the extra addresses of
    // NdiNetwork).
    NDISourceFinder();
    ~NDISourceFinder();  // stop(), then the NDI finder goes
    NDISourceFinder(const NDISourceFinder&) = delete;
    NDISourceFinder& operator=(const NDISourceFinder&) = delete;

    void setListener(Listener* newListener) { listener = newListener; }
    // Starts the discovery thread and the probe workers (once; later calls do nothing).
    void start();
    // Ends the probes at their next look, joins every thread. Nothing is reported afterwards.
    void stop();
    // Destroys the NDI finder (shutdown, after stop).
    void destroyFinder();

    // Tests: a known count is checked again after this long (a minute by default). A source whose
    // probe found nothing is looked at again after kRetryAfter, doubled at each failure, up to it.
    void setReprobeInterval(std::chrono::milliseconds interval) { reprobeInterval_ = interval; }
    static constexpr std::chrono::milliseconds kRetryAfter {5000};
    void setProbeWaits(const ProbeWaits& waits) { waits_ = waits; }

    // One look at the library's list: reports a changed set. The discovery thread's, called by
    // tests directly when no thread runs. True when the set changed.
    bool discover();
    // Probes one source (a worker's; tests call it directly): reports what differs from `known`.
    void probe(const std::string& name, int32_t known);

    // Figures for tests and benchmarks: probe receivers made so far, probes finished.
    uint64_t probeConnections() const { return probeConnections_.load(std::memory_order_relaxed); }
    uint64_t probesDone() const { return probesDone_.load(std::memory_order_relaxed); }

    // The machine part and inner part of a full name, as discovery reads them; false when the
    // name lacks either parenthesis.
    static bool splitName(const std::string& fullName, std::string& machine, std::string& inner);

    std::set<std::string> sources;  // the last reported set; written under `mutex`
    NDIlib_find_instance_t findInstance = nullptr;
    Listener* listener = nullptr;
    std::mutex mutex;

private:
    using Clock = std::chrono::steady_clock;
    struct ProbeState {
        Clock::time_point lastDone {};
        bool done = false;     // probed (or received) at least once since it appeared
        bool busy = false;     // queued or running
        int failures = 0;      // probes in a row that found nothing
    };
    void run();
    // Queues the probes due now (discovery thread) and returns when the schedule should be
    // looked at again: soon while a probe is under way or a source is received (its count is
    // fresh only while it is), else when the next probe falls due.
    Clock::time_point scheduleProbes(Clock::time_point now);
    void worker();
    // The end of a probe: its result noted in the schedule, and reported when it differs.
    void finish(const std::string& name, int32_t known, int found);
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    // Lowest-bandwidth look at a source that sent no audio: pictures, or audio after all.
    void probePictures(const std::string& name, int32_t known);
    void printKnown();

    std::atomic<bool> stopping_ {false};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::atomic<std::chrono::milliseconds> reprobeInterval_ {std::chrono::milliseconds(60000)};
    ProbeWaits waits_;

    // The probe schedule: one entry per source in the set, gone when the source leaves, so a
    // source that returns is probed at once.
    std::mutex probeMutex_;
    std::condition_variable probeWake_;
    std::unordered_map<std::string, ProbeState> probeStates_;
    std::deque<std::pair<std::string, int32_t>> probeQueue_;
    std::atomic<uint64_t> probeConnections_ {0};
    std::atomic<uint64_t> probesDone_ {0};
    Clock::time_point nextPrint_ {};
    bool deferred_ = false;  // discovery thread: a name was held back, look again soon
};
