// Recalls at a set time: a scene (or some of its senders), or a batch of crosspoint changes,
// put in force at an absolute time or after a delay, listed, cancelled before it fires, kept over
// a restart. One whose time passed while the
// application was not running is not fired late: it is kept as missed, and said.
#pragma once

#include "controller/Caller.h"
#include "controller/SceneBook.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Any thread but the clock asks; the schedule's own thread fires, as the caller who scheduled
// (RoutingService::ActingAs). Its mutex is a leaf but for the recall, which it makes unlocked.
class SceneSchedule {
public:
    using Clock = std::chrono::system_clock;
    enum class State : uint8_t { Waiting, Fired, Failed, Missed, Cancelled };
    struct Entry {
        uint64_t id = 0;
        std::string scene;
        std::vector<std::string> senders;  // all of the scene's when empty
        // In place of a scene: crosspoint changes put in force together (RoutingService::change).
        bool batch = false;
        std::vector<RoutingService::Crosspoint> removes;
        std::vector<RoutingService::Crosspoint> adds;
        Clock::time_point at {};
        int crossfadeMs = 0;  // the recall's (SceneBook::recall); 0, the usual 20 ms
        Caller caller;
        State state = State::Waiting;
        std::string outcome;  // what the recall said, or why it did not fire
        uint64_t revision = 0;  // a batch put in force: the revision it holds from
    };

    // `file`: where the schedule is kept; empty: the data folder's scenes/schedule.json. Entries
    // still waiting whose time passed are marked missed (and logged) at once.
    SceneSchedule(SceneBook& scenes, std::string file = {});
    ~SceneSchedule();  // stop()
    void start();
    void stop();

    // Refused (Invalid) for a time past or more than a year ahead, a crossfade past
    // RoutingRules::kMaxCrossfadeMs, a scene that is not there, a caller who may not recall
    // (view). The id of the new entry in `*id`.
    RoutingResult add(const std::string& scene, const std::vector<std::string>& senders, Clock::time_point at,
                      uint64_t* id, int crossfadeMs = 0);
    // The batch fired at `at` as the caller's, all or nothing; refused (Invalid) as add's times,
    // for an empty batch or one of more than kMaxBatch changes. Whether the routing takes it is
    // said when it fires.
    RoutingResult addBatch(const std::vector<RoutingService::Crosspoint>& removes,
                           const std::vector<RoutingService::Crosspoint>& adds, Clock::time_point at, uint64_t* id);
    // Only a waiting entry; only by its caller or an administrator.
    RoutingResult cancel(uint64_t id);
    std::vector<Entry> list() const;

    static const char* stateName(State state);
    // How early the thread wakes before a recall's time: the recall is queued for the block that
    // comes next, within a block of its time.
    static constexpr std::chrono::milliseconds kLead {5};
    static constexpr size_t kMaxEntries = 256;
    static constexpr size_t kMaxBatch = 1024;  // removes and adds together

private:
    void run();
    // The time checked and the entry kept, under the bound of entries.
    RoutingResult admit(Entry entry, uint64_t* id);
    // Fires it unlocked, as its caller; what it says goes on the entry.
    void fire(const Entry& entry, State& state, std::string& outcome, uint64_t& revision);
    void save() const;  // under _mutex
    void load();

    SceneBook& _scenes;
    const std::string _file;
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::vector<Entry> _entries;
    uint64_t _nextId = 1;
    bool _stop = false;
    std::thread _thread;
};
