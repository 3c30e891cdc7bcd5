// Recalls at a set time, on a thread of their own, kept over a restart.
#include "controller/SceneSchedule.h"

#include "controller/MappingFile.h"
#include "controller/MappingSession.h"
#include "controller/RoutingRules.h"
#include "records/ThreadName.h"

#include <QDebug>
#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>

using json = nlohmann::json;
using Refusal = RoutingResult::Refusal;

namespace {

// Whole milliseconds since the clock's epoch, the form in which save() keeps a time and from which
// load() rebuilds it. The cast drops any fraction, so 1500.7 ms is kept as 1500, and an entry read
// back may be due up to a millisecond earlier than it was set.
long long millisOf(SceneSchedule::Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The inverse of stateName(), found by comparing the text with the name of each listed state, so
// the spellings live in one place. A state added to the enum has to be added to this list too, or
// load() would drop the entries kept in it.
std::optional<SceneSchedule::State> stateOf(const std::string& text)
{
    using State = SceneSchedule::State;
    for (State state : {State::Waiting, State::Fired, State::Failed, State::Missed, State::Cancelled})
        if (text == SceneSchedule::stateName(state))
            return state;
    return std::nullopt;
}

// A batch's crosspoint as kept: channels from 0, as the service counts them; a gain off as "off".
json crosspointDocument(const RoutingService::Crosspoint& c)
{
    // JSON has no number for an infinity, so a gain that is not finite is written as the word that
    // crosspointOf() turns back into kGainOff.
    return {{"sourceName", c.sourceName},
            {"sourceChannel", c.sourceChannel},
            {"senderName", c.senderName},
            {"senderChannel", c.senderChannel},
            {"gainDb", std::isfinite(c.gainDb) ? json(c.gainDb) : json("off")},
            {"inverted", c.inverted},
            {"add", c.add}};
}

// A kept crosspoint read back, or none when it is not one the service could have been given.
std::optional<RoutingService::Crosspoint> crosspointOf(const json& item)
{
    // The types are checked before any get(), which throws on the wrong one. A missing key reads
    // as null here and fails the same checks.
    if (!item.is_object() || !item.value("sourceName", json()).is_string() ||
        !item.value("senderName", json()).is_string() || !item.value("sourceChannel", json()).is_number_integer() ||
        !item.value("senderChannel", json()).is_number_integer())
        return std::nullopt;
    RoutingService::Crosspoint c;
    c.sourceName = item["sourceName"].get<std::string>();
    c.senderName = item["senderName"].get<std::string>();
    // Read wide and checked against the range before narrowing to int: 4294967296 cast first could
    // wrap to channel 0 and pass.
    const long long source = item["sourceChannel"].get<long long>();
    const long long sender = item["senderChannel"].get<long long>();
    if (source < 0 || source >= RoutingRules::kMaxSenderChannels || sender < 0 ||
        sender >= RoutingRules::kMaxSenderChannels)
        return std::nullopt;
    c.sourceChannel = int(source);
    c.senderChannel = int(sender);
    // A crosspoint without a gain is taken at 0 dB. Otherwise it is the word "off" or a number
    // from kGainMinDb to kGainMaxDb, ends included; anything else refuses the crosspoint.
    const json gain = item.value("gainDb", json(0.0));
    if (gain == "off")
        c.gainDb = RoutingRules::kGainOff;
    else if (gain.is_number() && gain.get<double>() >= RoutingRules::kGainMinDb &&
             gain.get<double>() <= RoutingRules::kGainMaxDb)
        c.gainDb = gain.get<double>();
    else
        return std::nullopt;
    // Either flag may be left out and is then false, but one present with another type refuses the
    // crosspoint instead of being guessed at.
    const json inverted = item.value("inverted", json(false));
    const json add = item.value("add", json(false));
    if (!inverted.is_boolean() || !add.is_boolean())
        return std::nullopt;
    c.inverted = inverted.get<bool>();
    c.add = add.get<bool>();
    return c;
}

// A kept batch read back whole, or false: a batch fired with a change left out is not the one set.
bool batchOf(const json& document, SceneSchedule::Entry& entry)
{
    // On false the entry may already hold some of the changes, so the caller has to discard it, as
    // load() does.
    if (!document.is_object())
        return false;
    // Counted over both lists, since kMaxBatch bounds them together: 600 removes and 600 adds make
    // 1200, over 1024, and are refused before the adds are read.
    size_t total = 0;
    using Into = std::pair<const char*, std::vector<RoutingService::Crosspoint>*>;
    for (const auto& [key, into] : {Into {"remove", &entry.removes}, Into {"add", &entry.adds}}) {
        // A missing list counts as an empty one; a batch with both empty is refused at the end, as
        // addBatch() refuses it.
        const json list = document.value(key, json::array());
        if (!list.is_array())
            return false;
        total += list.size();
        if (total > SceneSchedule::kMaxBatch)
            return false;
        for (const json& item : list) {
            std::optional<RoutingService::Crosspoint> c = crosspointOf(item);
            if (!c)
                return false;
            into->push_back(std::move(*c));
        }
    }
    entry.batch = true;
    return total > 0;
}

}  // namespace

// These words are also what the schedule file holds: if one is changed, stateOf() no longer knows
// it in files already written, and load() leaves those entries out.
const char* SceneSchedule::stateName(State state)
{
    switch (state) {
    case State::Waiting: return "waiting";
    case State::Fired: return "fired";
    case State::Failed: return "failed";
    case State::Missed: return "missed";
    case State::Cancelled: return "cancelled";
    }
    return "waiting";
}

SceneSchedule::SceneSchedule(SceneBook& scenes, std::string file)
    : _scenes(scenes), _file(file.empty() ? [] {
          // The folder is what stands up to and including the last slash: "/data/app/map.json"
          // gives "/data/app/scenes/schedule.json". With no slash, rfind() gives npos, which plus
          // 1 is 0, so the path becomes the relative "scenes/schedule.json".
          const std::string mapping = MappingSession::defaultConfigFilePath();
          return mapping.substr(0, mapping.rfind('/') + 1) + "scenes/schedule.json";
      }()
                                          : std::move(file))
{
    // Runs without the mutex, as no other thread can have the object yet; the schedule's own
    // thread only comes with start().
    load();
}

SceneSchedule::~SceneSchedule()
{
    // The thread uses the members until it is joined, and destroying a std::thread still joinable
    // ends the program.
    stop();
}

// Reads the kept entries one by one: an item with a missing or wrong field is passed over and the
// others still load. What is passed over is not in the list, so the next save() writes the file
// without it.
void SceneSchedule::load()
{
    // No file is the ordinary case before anything was scheduled, so it is not logged.
    std::ifstream in(_file);
    if (!in)
        return;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // object and so fails the check below.
    const json document = json::parse(text.str(), nullptr, false);
    if (!document.is_object() || !document.contains("recalls") || !document["recalls"].is_array()) {
        qWarning().noquote() << "The scheduled recalls in" << QString::fromStdString(_file)
                             << "cannot be read: none is kept";
        return;
    }
    const Clock::time_point now = Clock::now();
    bool missed = false;
    for (const json& item : document["recalls"]) {
        // The parser gives whole numbers from 0 up as unsigned, so a negative id is passed over
        // here. An item needs a scene name or a batch; with both, the batch is taken.
        if (!item.is_object() || !item.value("id", json()).is_number_unsigned() ||
            !(item.value("scene", json()).is_string() || item.contains("batch")) ||
            !item.value("at", json()).is_number_integer() ||
            !item.value("user", json()).is_string() || !item.value("role", json()).is_string() ||
            !item.value("state", json()).is_string())
            continue;
        Entry entry;
        entry.id = item["id"].get<uint64_t>();
        if (item.contains("batch")) {
            if (!batchOf(item["batch"], entry))
                continue;
        } else {
            entry.scene = item["scene"].get<std::string>();
        }
        if (item.contains("senders") && item["senders"].is_array())
            for (const json& sender : item["senders"])
                if (sender.is_string())
                    entry.senders.push_back(sender.get<std::string>());
        entry.at = Clock::time_point(std::chrono::milliseconds(item["at"].get<long long>()));
        if (const json fade = item.value("crossfadeMs", json()); fade.is_number_integer())
            entry.crossfadeMs = std::clamp(fade.get<int>(), 0, RoutingRules::kMaxCrossfadeMs);
        // A role not known here becomes View, which may not recall, so a damaged file cannot raise
        // what an entry may do.
        const std::string role = item["role"].get<std::string>();
        entry.caller = Caller {item["user"].get<std::string>(),
                               role == "admin" ? Caller::Role::Admin
                                               : role == "operate" ? Caller::Role::Operate : Caller::Role::View};
        const std::optional<State> state = stateOf(item["state"].get<std::string>());
        if (!state)
            continue;
        entry.state = *state;
        entry.outcome = item.value("outcome", std::string());
        if (const json revision = item.value("revision", json()); revision.is_number_unsigned())
            entry.revision = revision.get<uint64_t>();
        // Not fired late: a recall now that was meant for then could be the wrong one on air.
        if (entry.state == State::Waiting && entry.at < now) {
            entry.state = State::Missed;
            entry.outcome = "its time passed while the application was not running: not recalled";
            qWarning().noquote() << (entry.batch ? QStringLiteral("The scheduled batch of crosspoint changes")
                                                 : "The recall of scene " + QString::fromStdString(entry.scene))
                                 << "set for a time that passed while the application was not running is not made";
            missed = true;
        }
        // Keeps new ids clear of the loaded ones: with 3 and 7 kept, the next is 8.
        _nextId = std::max(_nextId, entry.id + 1);
        _entries.push_back(std::move(entry));
    }
    // Written back only when something was marked, so that the next start finds the entry missed
    // already and does not warn of it again.
    if (missed)
        save();
}

// Writes the whole list anew after each change. A failure is only logged: the list in memory
// stands, and the next save() tries again with all of it.
void SceneSchedule::save() const
{
    json recalls = json::array();
    for (const Entry& entry : _entries) {
        // User and role are kept with the entry because it fires as that caller, even after a
        // restart.
        json item {{"id", entry.id},
                   {"at", millisOf(entry.at)},
                   {"user", entry.caller.user},
                   {"role", Caller::roleName(entry.caller.role)},
                   {"state", stateName(entry.state)},
                   {"outcome", entry.outcome}};
        if (entry.batch) {
            json removes = json::array();
            json adds = json::array();
            for (const RoutingService::Crosspoint& c : entry.removes)
                removes.push_back(crosspointDocument(c));
            for (const RoutingService::Crosspoint& c : entry.adds)
                adds.push_back(crosspointDocument(c));
            item["batch"] = {{"remove", removes}, {"add", adds}};
            item["revision"] = entry.revision;
        } else {
            item["scene"] = entry.scene;
            item["senders"] = entry.senders;
            item["crossfadeMs"] = entry.crossfadeMs;
        }
        recalls.push_back(std::move(item));
    }
    // The error is not looked at here: if the folder is not there, the write below fails and is
    // logged.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(_file).parent_path(), ignored);
    std::string error;
    // The replace handler puts a substitute character for bytes that are not valid UTF-8, where
    // dump() would otherwise throw on such a name or outcome.
    if (!MappingFile::writeAtomically(_file, json {{"recalls", recalls}}.dump(4, ' ', false,
                                                                              json::error_handler_t::replace) + "\n",
                                      &error))
        qWarning().noquote() << "The scheduled recalls cannot be kept:" << QString::fromStdString(error);
}

void SceneSchedule::start()
{
    std::lock_guard<std::mutex> lock(_mutex);
    // A second start() does nothing while the thread is there. After stop() has joined it, a new
    // one can be started, which is why _stop is cleared.
    if (_thread.joinable())
        return;
    _stop = false;
    _thread = std::thread([this] { run(); });
}

// The flag is set under the mutex so that run() cannot miss it between its check and its wait. The
// join is made without the mutex, which run() needs to finish. A recall being fired is waited for
// and its outcome saved; entries still waiting stay so in the file.
void SceneSchedule::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
}

RoutingResult SceneSchedule::add(const std::string& scene, const std::vector<std::string>& senders,
                                 Clock::time_point at, uint64_t* id, int crossfadeMs)
{
    if (auto refusal = RoutingService::refusalFor(Caller::Role::Operate))
        return *refusal;
    if (crossfadeMs < 0 || crossfadeMs > RoutingRules::kMaxCrossfadeMs)
        return RoutingResult::refused(Refusal::Invalid,
                                      "a crossfade is 0 to " + std::to_string(RoutingRules::kMaxCrossfadeMs) + " ms");
    // Asked before this class's mutex is taken, so the scene book's mutex is never waited for
    // while holding it. The scene can still be renamed or removed before its time; the recall then
    // answers for it, and that answer becomes the outcome.
    const std::vector<SceneBook::Entry> scenes = _scenes.list();
    if (std::none_of(scenes.begin(), scenes.end(), [&](const SceneBook::Entry& e) { return e.name == scene; }))
        return RoutingResult::refused(Refusal::NotFound, "there is no scene \"" + scene + "\"");
    Entry entry;
    entry.scene = scene;
    entry.senders = senders;
    entry.at = at;
    entry.crossfadeMs = crossfadeMs;
    return admit(std::move(entry), id);
}

RoutingResult SceneSchedule::addBatch(const std::vector<RoutingService::Crosspoint>& removes,
                                      const std::vector<RoutingService::Crosspoint>& adds, Clock::time_point at,
                                      uint64_t* id)
{
    if (auto refusal = RoutingService::refusalFor(Caller::Role::Operate))
        return *refusal;
    if (removes.empty() && adds.empty())
        return RoutingResult::refused(Refusal::Invalid, "the batch is empty");
    if (removes.size() + adds.size() > kMaxBatch)
        return RoutingResult::refused(Refusal::Invalid,
                                      "a batch holds at most " + std::to_string(kMaxBatch) + " crosspoints");
    Entry entry;
    entry.batch = true;
    entry.removes = removes;
    entry.adds = adds;
    entry.at = at;
    return admit(std::move(entry), id);
}

// The common end of add() and addBatch(), which have checked the role and the content. The caller
// is read here, on the thread that asks, because the firing thread later acts in that name.
RoutingResult SceneSchedule::admit(Entry entry, uint64_t* id)
{
    const Clock::time_point now = Clock::now();
    if (entry.at <= now)
        return RoutingResult::refused(Refusal::Invalid, "a recall's time is to come");
    // 366 days, so that the same date next year is accepted across a leap day as well.
    if (entry.at > now + std::chrono::hours(24 * 366))
        return RoutingResult::refused(Refusal::Invalid, "a recall is set at most a year ahead");
    std::lock_guard<std::mutex> lock(_mutex);
    // Done and cancelled ones make room for new ones, oldest first.
    while (_entries.size() >= kMaxEntries) {
        // The list is in the order of adding, so the first entry not waiting is the one added
        // longest ago, whatever its time. It loops because load() sets no bound: 258 loaded
        // entries need three finished ones removed before a new one fits.
        const auto done = std::find_if(_entries.begin(), _entries.end(),
                                       [](const Entry& e) { return e.state != State::Waiting; });
        if (done == _entries.end())
            return RoutingResult::refused(Refusal::Invalid,
                                          "at most " + std::to_string(kMaxEntries) + " recalls wait at once");
        _entries.erase(done);
    }
    entry.id = _nextId++;
    entry.caller = RoutingService::caller();
    // Written before the mutex is released, so the id is there before the thread can fire the
    // entry.
    if (id)
        *id = entry.id;
    _entries.push_back(std::move(entry));
    save();
    // The thread may be asleep until a later entry: if it waits for 12:00 and this one is for
    // 11:00, it has to wake and choose again.
    _wake.notify_all();
    // Revision 0, as setting a recall changes nothing in the routing yet.
    return RoutingResult::appliedAt(0);
}

// The entry is marked, not removed: it stays listed with its outcome until admit() needs the room.
// One being fired is already out of Waiting, so it is refused as a conflict and cannot be
// cancelled halfway.
RoutingResult SceneSchedule::cancel(uint64_t id)
{
    if (auto refusal = RoutingService::refusalFor(Caller::Role::Operate))
        return *refusal;
    const Caller& who = RoutingService::caller();
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = std::find_if(_entries.begin(), _entries.end(), [id](const Entry& e) { return e.id == id; });
    if (it == _entries.end())
        return RoutingResult::refused(Refusal::NotFound, "there is no scheduled recall " + std::to_string(id));
    if (it->state != State::Waiting)
        return RoutingResult::refused(Refusal::Conflict, "the recall " + std::to_string(id) + " is " +
                                                             stateName(it->state) + " already");
    if (it->caller.user != who.user && !who.mayAtLeast(Caller::Role::Admin))
        return RoutingResult::refused(Refusal::Forbidden, "only \"" + it->caller.user +
                                                              "\", who set it, or an administrator may cancel it");
    it->state = State::Cancelled;
    it->outcome = "cancelled by " + who.user;
    save();
    _wake.notify_all();
    return RoutingResult::appliedAt(0);
}

std::vector<SceneSchedule::Entry> SceneSchedule::list() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries;
}

// The thread's loop. Each pass searches the list afresh for the earliest waiting entry, then
// sleeps or fires it. The pointer into the list holds only while the mutex does: a wait lets it
// go, and an add() meanwhile may move the entries.
void SceneSchedule::run()
{
    nameThisThread("scene-schedule");
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stop) {
        Entry* next = nullptr;
        // Of two entries for the same time the one added first is taken, as only a strictly
        // earlier time replaces it; the other fires on the next pass.
        for (Entry& entry : _entries)
            if (entry.state == State::Waiting && (!next || entry.at < next->at))
                next = &entry;
        if (!next) {
            _wake.wait(lock);
            continue;
        }
        // With a lead of 5 ms, an entry for 12:00:00.000 is due at 11:59:59.995. One already
        // inside the lead when it is added fires without a wait.
        const Clock::time_point due = next->at - kLead;
        if (Clock::now() < due) {
            _wake.wait_until(lock, due);
            continue;  // the list may have changed meanwhile
        }
        // Fired unlocked, as the caller who set it; the entry is found again by id.
        const Entry firing = *next;
        // Taken out of Waiting before the mutex is released, so that cancel() refuses it from here
        // on. The real result replaces this provisional state below.
        next->state = State::Fired;
        lock.unlock();
        State state = State::Fired;
        std::string outcome;
        uint64_t revision = 0;
        fire(firing, state, outcome, revision);
        lock.lock();
        const auto it = std::find_if(_entries.begin(), _entries.end(),
                                     [&](const Entry& e) { return e.id == firing.id; });
        // It may be gone: once not waiting, the entry can be removed by admit() to make room while
        // the recall runs. Its outcome is then only in the log.
        if (it != _entries.end()) {
            it->state = state;
            it->outcome = outcome;
            it->revision = revision;
            save();
        }
    }
}

// Reached from run() without the mutex, so add(), cancel() and list() are not held up while the
// routing works. It writes only to the three outputs, which run() copies onto the entry.
void SceneSchedule::fire(const Entry& entry, State& state, std::string& outcome, uint64_t& revision)
{
    // In force until this method returns, so the change or recall below is made under the name and
    // role kept when the entry was set.
    const RoutingService::ActingAs acting(entry.caller);
    if (entry.batch) {
        const RoutingResult result = _scenes.routing().change(entry.removes, entry.adds);
        state = result.applied() ? State::Fired : State::Failed;
        // Only a batch reports a revision; for a scene it stays at the 0 that run() gave it.
        revision = result.applied() ? result.revision : 0;
        outcome = result.applied() ? "applied at revision " + std::to_string(result.revision)
                                   : "refused: " + result.reason;
        qInfo().noquote() << "Scheduled batch of" << entry.removes.size() << "removes and" << entry.adds.size()
                          << "adds" << QString::fromStdString(outcome);
        return;
    }
    const SceneBook::Outcome recalled = _scenes.recall(entry.scene, entry.senders, false, entry.crossfadeMs);
    state = recalled.result.applied() ? State::Fired : State::Failed;
    // A recall applied with three changes and one note reads "3 changes; " and then the note. The
    // notes are added to a refusal's reason as well.
    outcome = recalled.result.applied() ? std::to_string(recalled.changes.size()) + " changes" : recalled.result.reason;
    for (const std::string& note : recalled.notes)
        outcome += "; " + note;
    qInfo().noquote() << "Scheduled recall of scene" << QString::fromStdString(entry.scene)
                      << (recalled.result.applied() ? "made" : "refused:")
                      << (recalled.result.applied() ? QString() : QString::fromStdString(recalled.result.reason));
}
