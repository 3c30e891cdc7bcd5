// The mapping session: the routing's life in its file (start-up restore, Load Config, Save
// Config, Save As) and the restored delays told to the page.
#pragma once

#include "controller/BlockEngine.h"
#include "controller/EngineCommands.h"
#include "controller/EngineListener.h"
#include "controller/Housekeeping.h"
#include "controller/MappingFile.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// Threads: see THREADS.md. Saves and loads run on the GUI thread (or the starting thread); a
// load's senders are made on the housekeeping thread after the old ones are cleared; the delays
// are told from the thread that learns the senders are in force (the reports' drain) or from the
// ui-ready thread, whichever comes last.
class MappingSession {
public:
    MappingSession(EngineCommands& commands, BlockEngine& blocks, Housekeeping& housekeeping,
                   EngineListener* listener);

    // The starting thread, before the first block: the default file's senders (or the default
    // senders when there is none or it cannot be read, kept aside then), "Monitor" when the
    // blocks play on a sound card, then the file written back.
    void restoreAtStart();

    // Writes the routing in force; while a load is under way it first waits (up to 5 s, about
    // 1 s in the ordinary course) for the load's senders to be in, and writes nothing if they
    // do not come.
    void saveChannelMappings(const std::string& path);
    // Load Config: the senders go at the next block, the file's come a pause later.
    void restoreSavedChannelMappings(const std::string& path);
    const std::string& configFilePath() const { return _configFilePath; }
    void setConfigFilePath(const std::string& path) { _configFilePath = path; }
    // The default mapping file in the application's data folder.
    static std::string defaultConfigFilePath();
    // Tests: how long a load waits, after the old senders are cleared, before the new ones are
    // queued (a second by default, for receivers to let go of the old ones).
    void setSendersClearedPause(std::chrono::milliseconds pause) { _sendersClearedPause = pause; }

    // A sender set is in force (the reports' drain): the delays of the last restore may be told.
    void sendersInForce(uint64_t load);
    // The page is ready: the delays are told once their senders are in force.
    void pageReady();

private:
    bool readMappingFile(const std::string& path, MappingFile::Content& content, std::string& error);
    // Housekeeping thread: waits until the clock thread has cleared the senders, then pauses,
    // then queues the file's senders.
    void awaitClear(uint64_t load, uint64_t clear, std::shared_ptr<MappingFile::Content> content);
    // Any thread but the clock thread: the delays of the last restore told to the page, once
    // its senders exist and the page is ready.
    void tellPendingDelays();

    EngineCommands& _commands;
    BlockEngine& _blocks;
    Housekeeping& _housekeeping;
    EngineListener* _listener;
    std::string _configFilePath;

    // The delays of the last restore, in force with its senders, told to the page once they
    // exist and the page is ready (under _delaysMutex).
    std::mutex _delaysMutex;
    std::unordered_map<std::string, int> _pendingDelays;
    uint64_t _delaysLoad = 0;   // the load they came with (0: start-up)
    bool _delaysArmed = false;  // their senders are in force
    bool _pageReady = false;

    // Loads: the newest wins; each waits for its SENDERS_CLEARED to be applied.
    std::atomic<uint64_t> _loadGeneration {0};
    std::atomic<std::chrono::milliseconds> _sendersClearedPause {std::chrono::milliseconds(1000)};
    uint64_t _clearsQueued = 0;  // under the model lock
};
