// The mapping session: the routing's life in its file (start-up restore, Load Config, Save
// Config, Save As, the autosave) and the restored delays told to the page.
#pragma once

#include "controller/BlockEngine.h"
#include "controller/EngineCommands.h"
#include "controller/EngineListener.h"
#include "controller/Housekeeping.h"
#include "controller/MappingFile.h"
#include "controller/StableIds.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

// Threads: see THREADS.md. Save Config, Save As and loads are asked for on the GUI thread (or the
// starting thread); a load's senders are made on the housekeeping thread; the autosave has a
// thread of its own, so that neither the clock nor the GUI thread waits for the disk. The delays
// are told from the thread that learns the senders are in force (the reports' drain) or from the
// ui-ready thread, whichever comes last.
class MappingSession {
public:
    // Which save a result is of, as the page is told it.
    enum class SaveKind { Save, SaveAs, Autosave, Stop };
    struct SaveOutcome {
        bool ok = false;
        std::string reason;  // empty when ok
    };

    MappingSession(EngineCommands& commands, BlockEngine& blocks, Housekeeping& housekeeping,
                   EngineListener* listener);
    ~MappingSession();  // stopAutosave()

    // The starting thread, before the first block: the default file's senders (or the default
    // senders when there is none, or it cannot be read: it is then renamed aside, or left in
    // place and never written over), "Monitor" when the blocks play on a sound card.
    void restoreAtStart();

    // Writes the routing in force to path at once, on this thread; while a load is under way it
    // first waits (up to 5 s, about a block in the ordinary course) for the load's commands to
    // be applied. The result is logged, and told to the page for Save and SaveAs.
    SaveOutcome saveChannelMappings(const std::string& path, SaveKind kind = SaveKind::Save);
    // The default file, as at the stop: nothing when the file found at start-up could not be
    // read and was left in place.
    SaveOutcome saveDefaultFile(SaveKind kind);
    // Load Config: a file that cannot be read, or that the checks refuse, changes nothing and
    // says why (false). Otherwise its senders are put in force in place, on the housekeeping
    // thread: senders it keeps stay on the network.
    // `reason`, when given, is set to why not.
    bool restoreSavedChannelMappings(const std::string& path, std::string* reason = nullptr);
    const std::string& configFilePath() const { return _configFilePath; }
    void setConfigFilePath(const std::string& path) { _configFilePath = path; }
    // The default mapping file in the application's data folder.
    static std::string defaultConfigFilePath();

    // The autosave: every change of the routing reaches the default file within a second, on
    // the autosave's own thread. Started once the start-up routing is in force.
    void startAutosave();
    void stopAutosave();
    // Tests: the longest the autosave lets a change wait (a quarter of a second by default).
    void setAutosaveInterval(std::chrono::milliseconds interval) { _autosaveInterval = interval; }
    // Housekeeping thread, after every wake: wakes the autosave when the routing generation
    // moved since it last looked. The autosave sleeps otherwise.
    void routingMayHaveMoved();

    // A sender set is in force (the reports' drain): a save waiting for a load may go on.
    void sendersInForce(uint64_t load);
    // The protocols' ids, restored from the default file at the start and written with the
    // routing (a Load Config keeps those in use). Any thread but the clock thread.
    StableIds& stableIds() { return _stableIds; }

private:
    bool readMappingFile(const std::string& path, MappingFile::Content& content, std::string& error);
    SaveOutcome writeRouting(const std::string& path);
    // The result of a save told to the log and the page: an autosave's failure once per reason
    // until one succeeds again.
    void report(SaveKind kind, const std::string& path, const SaveOutcome& outcome);
    void notice(const std::string& message);
    void autosaveLoop();
    // What the autosave compares with what it wrote: the routing's generation and the ids'.
    uint64_t savedGeneration() const;

    EngineCommands& _commands;
    BlockEngine& _blocks;
    Housekeeping& _housekeeping;
    EngineListener* _listener;
    std::string _configFilePath;
    StableIds _stableIds;
    // The file found at start-up could not be read nor renamed aside: it stays as it is.
    std::atomic<bool> _defaultFileKept {false};

    // Told by sendersInForce: a save waiting for a load's senders wakes. The delays of a
    // restore reach the pages with their senders, in the routing state.
    std::mutex _loadsMutex;
    std::condition_variable _loadsInForceWake;

    // Loads: the newest in force is what a save writes.
    std::atomic<uint64_t> _loadGeneration {0};

    // The autosave's thread and what it last wrote.
    std::thread _autosave;
    std::mutex _autosaveMutex;
    std::condition_variable _autosaveWake;
    bool _autosaveStop = false;
    bool _autosaveNudged = false;              // under _autosaveMutex
    std::atomic<uint64_t> _autosaveLookedAt {0};  // the generation the autosave last looked at
    std::atomic<std::chrono::milliseconds> _autosaveInterval {std::chrono::milliseconds(250)};
    // What the page was last told of an autosave's failure (under _reportMutex).
    std::mutex _reportMutex;
    std::string _autosaveFailureShown;
};
