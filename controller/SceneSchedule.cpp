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
#include <filesystem>
#include <fstream>
#include <sstream>

using json = nlohmann::json;
using Refusal = RoutingResult::Refusal;

namespace {

long long millisOf(SceneSchedule::Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::optional<SceneSchedule::State> stateOf(const std::string& text)
{
    using State = SceneSchedule::State;
    for (State state : {State::Waiting, State::Fired, State::Failed, State::Missed, State::Cancelled})
        if (text == SceneSchedule::stateName(state))
            return state;
    return std::nullopt;
}

}  // namespace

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
          const std::string mapping = MappingSession::defaultConfigFilePath();
          return mapping.substr(0, mapping.rfind('/') + 1) + "scenes/schedule.json";
      }()
                                          : std::move(file))
{
    load();
}

SceneSchedule::~SceneSchedule()
{
    stop();
}

void SceneSchedule::load()
{
    std::ifstream in(_file);
    if (!in)
        return;
    std::stringstream text;
    text << in.rdbuf();
    const json document = json::parse(text.str(), nullptr, false);
    if (!document.is_object() || !document.contains("recalls") || !document["recalls"].is_array()) {
        qWarning().noquote() << "The scheduled recalls in" << QString::fromStdString(_file)
                             << "cannot be read: none is kept";
        return;
    }
    const Clock::time_point now = Clock::now();
    bool missed = false;
    for (const json& item : document["recalls"]) {
        if (!item.is_object() || !item.value("id", json()).is_number_unsigned() ||
            !item.value("scene", json()).is_string() || !item.value("at", json()).is_number_integer() ||
            !item.value("user", json()).is_string() || !item.value("role", json()).is_string() ||
            !item.value("state", json()).is_string())
            continue;
        Entry entry;
        entry.id = item["id"].get<uint64_t>();
        entry.scene = item["scene"].get<std::string>();
        if (item.contains("senders") && item["senders"].is_array())
            for (const json& sender : item["senders"])
                if (sender.is_string())
                    entry.senders.push_back(sender.get<std::string>());
        entry.at = Clock::time_point(std::chrono::milliseconds(item["at"].get<long long>()));
        if (const json fade = item.value("crossfadeMs", json()); fade.is_number_integer())
            entry.crossfadeMs = std::clamp(fade.get<int>(), 0, RoutingRules::kMaxCrossfadeMs);
        const std::string role = item["role"].get<std::string>();
        entry.caller = Caller {item["user"].get<std::string>(),
                               role == "admin" ? Caller::Role::Admin
                                               : role == "operate" ? Caller::Role::Operate : Caller::Role::View};
        const std::optional<State> state = stateOf(item["state"].get<std::string>());
        if (!state)
            continue;
        entry.state = *state;
        entry.outcome = item.value("outcome", std::string());
        // Not fired late: a recall now that was meant for then could be the wrong one on air.
        if (entry.state == State::Waiting && entry.at < now) {
            entry.state = State::Missed;
            entry.outcome = "its time passed while the application was not running: not recalled";
            qWarning().noquote() << "The recall of scene" << QString::fromStdString(entry.scene)
                                 << "set for a time that passed while the application was not running is not made";
            missed = true;
        }
        _nextId = std::max(_nextId, entry.id + 1);
        _entries.push_back(std::move(entry));
    }
    if (missed)
        save();
}

void SceneSchedule::save() const
{
    json recalls = json::array();
    for (const Entry& entry : _entries)
        recalls.push_back({{"id", entry.id},
                           {"scene", entry.scene},
                           {"senders", entry.senders},
                           {"at", millisOf(entry.at)},
                           {"crossfadeMs", entry.crossfadeMs},
                           {"user", entry.caller.user},
                           {"role", Caller::roleName(entry.caller.role)},
                           {"state", stateName(entry.state)},
                           {"outcome", entry.outcome}});
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(_file).parent_path(), ignored);
    std::string error;
    if (!MappingFile::writeAtomically(_file, json {{"recalls", recalls}}.dump(4, ' ', false,
                                                                              json::error_handler_t::replace) + "\n",
                                      &error))
        qWarning().noquote() << "The scheduled recalls cannot be kept:" << QString::fromStdString(error);
}

void SceneSchedule::start()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_thread.joinable())
        return;
    _stop = false;
    _thread = std::thread([this] { run(); });
}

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
    const Clock::time_point now = Clock::now();
    if (at <= now)
        return RoutingResult::refused(Refusal::Invalid, "a recall's time is to come");
    if (at > now + std::chrono::hours(24 * 366))
        return RoutingResult::refused(Refusal::Invalid, "a recall is set at most a year ahead");
    const std::vector<SceneBook::Entry> scenes = _scenes.list();
    if (std::none_of(scenes.begin(), scenes.end(), [&](const SceneBook::Entry& e) { return e.name == scene; }))
        return RoutingResult::refused(Refusal::NotFound, "there is no scene \"" + scene + "\"");
    std::lock_guard<std::mutex> lock(_mutex);
    // Done and cancelled ones make room for new ones, oldest first.
    while (_entries.size() >= kMaxEntries) {
        const auto done = std::find_if(_entries.begin(), _entries.end(),
                                       [](const Entry& e) { return e.state != State::Waiting; });
        if (done == _entries.end())
            return RoutingResult::refused(Refusal::Invalid,
                                          "at most " + std::to_string(kMaxEntries) + " recalls wait at once");
        _entries.erase(done);
    }
    Entry entry;
    entry.id = _nextId++;
    entry.scene = scene;
    entry.senders = senders;
    entry.at = at;
    entry.crossfadeMs = crossfadeMs;
    entry.caller = RoutingService::caller();
    if (id)
        *id = entry.id;
    _entries.push_back(std::move(entry));
    save();
    _wake.notify_all();
    return RoutingResult::appliedAt(0);
}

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

void SceneSchedule::run()
{
    nameThisThread("scene-schedule");
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stop) {
        Entry* next = nullptr;
        for (Entry& entry : _entries)
            if (entry.state == State::Waiting && (!next || entry.at < next->at))
                next = &entry;
        if (!next) {
            _wake.wait(lock);
            continue;
        }
        const Clock::time_point due = next->at - kLead;
        if (Clock::now() < due) {
            _wake.wait_until(lock, due);
            continue;  // the list may have changed meanwhile
        }
        // The recall is made unlocked, as the caller who set it; the entry is found again by id.
        const uint64_t id = next->id;
        const std::string scene = next->scene;
        const std::vector<std::string> senders = next->senders;
        const int crossfadeMs = next->crossfadeMs;
        const Caller caller = next->caller;
        next->state = State::Fired;
        lock.unlock();
        SceneBook::Outcome outcome;
        {
            const RoutingService::ActingAs acting(caller);
            outcome = _scenes.recall(scene, senders, false, crossfadeMs);
        }
        lock.lock();
        const auto it = std::find_if(_entries.begin(), _entries.end(), [id](const Entry& e) { return e.id == id; });
        if (it != _entries.end()) {
            it->state = outcome.result.applied() ? State::Fired : State::Failed;
            std::string text = outcome.result.applied() ? std::to_string(outcome.changes.size()) + " changes"
                                                        : outcome.result.reason;
            for (const std::string& note : outcome.notes)
                text += "; " + note;
            it->outcome = text;
            save();
        }
        qInfo().noquote() << "Scheduled recall of scene" << QString::fromStdString(scene)
                          << (outcome.result.applied() ? "made" : "refused:")
                          << (outcome.result.applied() ? QString() : QString::fromStdString(outcome.result.reason));
    }
}
