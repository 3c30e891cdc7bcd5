// Scenes: named snapshots of the routing in force (all senders or the ones chosen), a file each
// in the data folder, recalled live through the routing service's one batch; the senders marked
// recall safe, which no recall changes; and the last recall, which can be undone.
#pragma once

#include "controller/RoutingService.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Any thread but the clock; one mutex for the files and the last recall (taken before the model
// lock, never inside it).
class SceneBook {
public:
    struct Entry {
        std::string name;
        std::vector<std::string> senders;
    };
    struct Outcome {
        RoutingResult result;
        std::vector<std::string> notes;              // what was left out, and why
        std::vector<RoutingService::Change> changes; // what changed (or would, for a preview)
    };

    // `folder`: where the scene files go (made when the first is saved); empty: the data
    // folder's "scenes".
    SceneBook(RoutingService& routing, RoutingState& state, std::string folder = {});

    // The senders in force (all of them when `senders` is empty), at the state's revision, kept
    // as `name`. Refused: a name the rules refuse, a sender not there, the file not written.
    // `replace`: an existing scene of that name is written over (else refused as a conflict).
    RoutingResult save(const std::string& name, const std::vector<std::string>& senders, bool replace);
    std::vector<Entry> list() const;
    RoutingResult rename(const std::string& from, const std::string& to);
    RoutingResult remove(const std::string& name);

    // Puts the scene in force in place (RoutingService::putInForce): `only` its senders named
    // (all when empty), none marked recall safe. `preview`: what it would change, nothing done.
    // A scene file that cannot be read changes nothing and says why. `crossfadeMs`: each changed
    // channel glides over that time (RoutingService::putInForce); 0, the usual 20 ms.
    Outcome recall(const std::string& name, const std::vector<std::string>& only, bool preview,
                   int crossfadeMs = 0);
    // The last recall undone: what its changed channels held before, put back in force.
    Outcome undo();

    // Senders no recall changes; kept with the scenes.
    RoutingResult setRecallSafe(const std::string& sender, bool safe);
    std::set<std::string> recallSafe() const;

    // The service its recalls go through (a schedule's batches go the same way).
    RoutingService& routing() { return _routing; }

    static std::string nameProblem(const std::string& name);
    static constexpr int kMaxNameLength = 64;
    static constexpr int kMaxScenes = 1000;

private:
    // The file of a scene: its name as hex, so that a name is never a path.
    std::string pathOf(const std::string& name) const;
    bool read(const std::string& name, std::vector<RoutingService::SenderSetting>& senders,
              std::string& error) const;
    void saveRecallSafe() const;

    RoutingService& _routing;
    RoutingState& _state;
    const std::string _folder;
    mutable std::mutex _mutex;
    std::set<std::string> _recallSafe;
    std::optional<std::vector<RoutingService::SenderSetting>> _undo;
};
