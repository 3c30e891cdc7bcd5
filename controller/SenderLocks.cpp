// The senders' locks and their file.
#include "controller/SenderLocks.h"

#include "controller/MappingFile.h"
#include "controller/MappingSession.h"

#include <QDebug>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// Keeps at most one lock per sender in a map and decides, from a lock's kind and holder, whether a
// caller is turned away. The constructor fills the map from a JSON file; later changes go through
// setLocked, which also moves a generation number. save works on a copy of the map paired with the
// generation it was taken at, so the disk is written without the model lock. The refusal checks
// change nothing and setLocked checks nothing, so a caller must ask before it sets.
std::string quoted(const std::string& text)
{
    return '"' + text + '"';
}

// Builds text such as: the sender "A" is locked by "ann": unlock it first. The holder also goes in
// a field of its own, so a caller need not parse the text.
RoutingResult heldBy(const std::string& sender, const SenderLock& lock, const std::string& why)
{
    RoutingResult result = RoutingResult::refused(
        RoutingResult::Refusal::Locked, "the sender " + quoted(sender) + " is " + SenderLock::kindName(lock.kind) +
                                            " by " + quoted(lock.holder) + why);
    result.heldBy = lock.holder;
    return result;
}

}  // namespace

std::string SenderLocks::defaultPath()
{
    const std::string mapping = MappingSession::defaultConfigFilePath();
    // Keeps the slash: "/data/map.json" gives "/data/" plus the file name. Without a slash, npos +
    // 1 wraps to 0 and the bare name is left.
    return mapping.substr(0, mapping.rfind('/') + 1) + kFileName;
}

SenderLocks::SenderLocks(std::string path) : _path(std::move(path))
{
    if (_path.empty())
        return;
    std::ifstream in(_path);
    if (!in)
        return;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed or empty text gives a discarded value, which is no object and
    // so counts as unreadable below.
    const nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
    bool readable = document.is_object() && document.contains("locks") && document["locks"].is_array();
    if (readable) {
        for (const nlohmann::json& entry : document["locks"]) {
            if (!entry.is_object() || !entry.contains("sender") || !entry["sender"].is_string() ||
                !entry.contains("kind") || !entry["kind"].is_string() || !entry.contains("holder") ||
                !entry["holder"].is_string()) {
                readable = false;
                break;
            }
            const std::string kind = entry["kind"].get<std::string>();
            if (kind != "locked" && kind != "protected") {
                readable = false;
                break;
            }
            // A sender listed twice ends up with its last entry.
            _held[entry["sender"].get<std::string>()] =
                SenderLock {kind == "locked" ? SenderLock::Kind::Locked : SenderLock::Kind::Protected,
                            entry["holder"].get<std::string>()};
        }
    }
    if (!readable) {
        // Nothing taken from it rather than half; the file is kept aside for the user to see.
        _held.clear();
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
        const std::string aside = _path + ".unreadable-" + stamp;
        std::rename(_path.c_str(), aside.c_str());
        qWarning().noquote() << "The senders' locks in" << QString::fromStdString(_path)
                             << "cannot be read: no sender is locked; the file is kept as"
                             << QString::fromStdString(aside);
        return;
    }
    if (!_held.empty())
        qInfo().noquote() << _held.size() << "sender locks restored";
}

std::optional<RoutingResult> SenderLocks::refusalLocked(const std::string& sender, const Caller& caller) const
{
    const auto it = _held.find(sender);
    if (it == _held.end())
        return std::nullopt;
    const SenderLock& lock = it->second;
    // This kind refuses its own holder too, while Protected lets the holder through. The caller's
    // role plays no part here: an administrator has to release the lock first.
    if (lock.kind == SenderLock::Kind::Locked)
        return heldBy(sender, lock, ": unlock it first");
    if (lock.holder != caller.user)
        return heldBy(sender, lock, ": only they may change it");
    return std::nullopt;
}

std::optional<RoutingResult> SenderLocks::lockRefusalLocked(const std::string& sender, const Caller& caller) const
{
    const auto it = _held.find(sender);
    // The holder changes or takes off their own; an administrator releases anyone's.
    if (it == _held.end() || it->second.holder == caller.user || caller.mayAtLeast(Caller::Role::Admin))
        return std::nullopt;
    return heldBy(sender, it->second, ": only they or an administrator may release it");
}

void SenderLocks::setLocked(const std::string& sender, std::optional<SenderLock> lock)
{
    if (lock)
        _held[sender] = std::move(*lock);
    else
        _held.erase(sender);
    // Moves even when nothing was there to erase, so a save of this state is not skipped as old.
    ++_generation;
}

bool SenderLocks::save(const Held& held, uint64_t generation, std::string* error)
{
    if (_path.empty())
        return true;
    std::lock_guard<std::mutex> lock(_fileMutex);
    // If generation 6 is written before 5 gets the mutex, 5 stops here and cannot overwrite it.
    // Generation 0, the state as restored, is never written.
    if (generation <= _written)
        return true;  // a later state is on the disk already
    nlohmann::json locks = nlohmann::json::array();
    for (const auto& [sender, entry] : held)
        locks.push_back({{"sender", sender}, {"kind", SenderLock::kindName(entry.kind)}, {"holder", entry.holder}});
    const std::string text = nlohmann::json {{"locks", locks}}.dump(4) + "\n";
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(_path).parent_path(), ignored);
    if (!MappingFile::writeAtomically(_path, text, error))
        return false;
    // Set only after a successful write, so a failed generation can be tried again.
    _written = generation;
    return true;
}
