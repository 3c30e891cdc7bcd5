// The routing engine as a whole: builds its parts, starts the clock and discovery, delivers the
// clock thread's reports, and stops it all in order.
#pragma once

#include "controller/BlockEngine.h"
#include "controller/CommandQueue.h"
#include "controller/EngineCommands.h"
#include "controller/EngineListener.h"
#include "controller/Housekeeping.h"
#include "controller/MappingSession.h"
#include "controller/RoutingService.h"
#include "controller/SceneBook.h"
#include "controller/SceneSchedule.h"
#include "controller/RoutingState.h"
#include "input/NDISourceFinder.h"
#include "transport/AudioClock.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Threads: see THREADS.md (every thread, the phases of a block, the lock order, the hand-over).
// The parts: the block engine (the tables and the steps, clock thread only), the command side
// (what other threads ask), the mapping session (the file), discovery, the housekeeping thread
// and the clock.
class RoutingEngine : private AudioClock::Callback {
public:
    using Listener = EngineListener;

    // How the engine is clocked. Device: the default output device when one opens, else the
    // software clock. None: nothing drives it; the owner sets the format and runs the blocks
    // (tests).
    enum class Clock { Device, None };

    // GUI thread. Builds and starts the engine: NDI, the clock, the first senders from the
    // mapping file or the defaults. Returns when the clock runs.
    explicit RoutingEngine(Listener* listener, Clock clock = Clock::Device);
    // GUI thread. Stops the clock, saves the mapping file, and destroys everything in order.
    ~RoutingEngine();

    BlockEngine& blocks() { return _blocks; }
    EngineCommands& commands() { return _commands; }
    MappingSession& session() { return _session; }
    // The one model of what is in force, and the one way to change it (any thread but the clock).
    RoutingState& state() { return _state; }
    RoutingService& routing() { return _routing; }
    SceneBook& scenes() { return _scenes; }
    SceneSchedule& schedule() { return _schedule; }
    NDISourceFinder& sourceFinder() { return _sourceFinder; }
    // Tests: the clock in use (null with Clock::None).
    AudioClock* clock() { return _clock.get(); }
    bool outputDeviceOpen() const { return _clock && _clock->playsOnDevice(); }

    // Any thread while no clock runs (start-up, tests): applies every queued command, then
    // delivers the reports.
    void processQueue();
    // What the clock thread reported since the last call, told to the listener: on the
    // housekeeping thread after each wake-up (the clock wakes it when it reports), and by
    // processQueue for those who drive the blocks themselves.
    void deliverReports();
    // GUI thread: the page is ready; the receive, transmit and video steps run from now on.
    void setUiReady();
    // Discovery reports to the command side from here on, and starts (done at construction
    // when a clock runs; tests without one call it themselves).
    void enableDiscovery();

private:
    // AudioClock::Callback.
    void clockStarting(int sampleRate, int blockSize) override;
    void clockBlock(float* const* outputs, int numOutputs, int numSamples) override;
    // The clock's watchdog thread, the blocks already on the new clock: "Monitor" follows the
    // sound card, and the log and the page are told.
    void clockMoved(bool onDevice, const std::string& why) override;

    void startClock();
    void shutDown();
    // Housekeeping thread: after every wake-up (the clock thread handed over, reported or moved
    // the routing).
    void housekeep();
    // Housekeeping thread, every minute: hands back to the system the free pages malloc keeps.
    void releaseFreedMemory();
    // Under the model lock: the tables as they stand, at the last applied command's ticket.
    std::shared_ptr<const RoutingSnapshot> snapshotLocked() const;

    Listener* _listener;
    RoutingState _state;
    CommandQueue _queue;
    BlockEngine _blocks;
    EngineCommands _commands;
    MappingSession _session;
    RoutingService _routing;
    SceneBook _scenes;
    SceneSchedule _schedule;
    NDISourceFinder _sourceFinder;
    std::unique_ptr<AudioClock> _clock;
    // The ticket the state was last taken at (the reports' drain, under its lock).
    uint64_t _snapshotTicket = 0;

    // Last: destroyed first; its thread starts once every other member exists.
    Housekeeping _housekeeping;
};
