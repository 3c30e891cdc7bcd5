// Scenes: named snapshots of the routing, kept as files in the data folder and recalled live.
#include "controller/SceneBook.h"

#include "controller/MappingFile.h"
#include "controller/MappingSession.h"
#include "controller/RoutingRules.h"

#include <QDebug>
#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using json = nlohmann::json;
using Refusal = RoutingResult::Refusal;

namespace {

// Keeps each scene as a file of its own, written from the snapshot in force, and recalls it by
// reading that file back and handing its senders to RoutingService::putInForce. A file is found by
// the hex of its scene's name, so the listing decodes file names and needs no index. One mutex
// covers the files, the recall-safe set and the single undo step; the helpers read and
// saveRecallSafe do not lock it and count on their caller holding it. A recall leaves out
// recall-safe senders and, once applied with changes, stores what it replaced for undo.
constexpr const char* kSuffix = ".vltrnc";
constexpr const char* kRecallSafeFile = "recall-safe.json";
// read checks this before loading a file; one of exactly 16 MiB still passes.
constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;

std::string inQuotes(const std::string& text)
{
    return '"' + text + '"';
}

// Two lowercase digits per byte, so that a slash, a dot or a non-ASCII letter in a scene's name
// never reaches the file system: "A/1" becomes "412f31". fromHex must stay its exact inverse, or
// list would no longer find what save wrote.
std::string hexOf(const std::string& text)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Unsigned matters: as a signed char, a byte above 127 would give a negative index into the
    // digits.
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::optional<std::string> fromHex(const std::string& hex)
{
    // An empty text or half a byte cannot come from hexOf on a valid name, so it is no name rather
    // than an empty one.
    if (hex.empty() || hex.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const auto nibble = [](char c) -> int {
            // Uppercase digits are refused as well: pathOf writes lowercase, and a name decoded
            // from an uppercase file name would lead back to a different path.
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int high = nibble(hex[i]);
        const int low = nibble(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // For "2f", high is 2 and low is 15: 2 * 16 + 15 = 47, the slash.
        out += char(high * 16 + low);
    }
    return out;
}

// One sender as the mapping file writes it (MappingFile::parse reads it back): a scene file is a
// mapping file of the scene's senders.
json senderJson(const std::string& name, const RoutingSnapshot::Sender& sender)
{
    json channels = json::array();
    for (const SenderChannel& channel : sender.channels)
        channels.push_back(MappingFile::channelEntry(channel));
    // A sender without channels is written with null in place of an empty array.
    return {{"senderChannelMappings", channels.empty() ? json(nullptr) : channels},
            {"senderName", name},
            {"videoSource", sender.videoSource}};
}

}  // namespace

SceneBook::SceneBook(RoutingService& routing, RoutingState& state, std::string folder)
    : _routing(routing), _state(state), _folder(folder.empty() ? [] {
          // Everything up to and including the last slash is kept, so the scenes lie beside the
          // default mapping file. Without a slash, npos + 1 wraps to 0 and the folder is a
          // relative "scenes".
          const std::string mapping = MappingSession::defaultConfigFilePath();
          return mapping.substr(0, mapping.rfind('/') + 1) + "scenes";
      }()
                                                                : std::move(folder))
{
    std::ifstream in(_folder + "/" + kRecallSafeFile);
    if (!in)
        return;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, broken text gives a discarded value, which is not an object: the set
    // then stays empty and construction goes on.
    const json document = json::parse(text.str(), nullptr, false);
    if (document.is_object() && document.contains("senders") && document["senders"].is_array())
        for (const json& name : document["senders"])
            if (name.is_string())
                _recallSafe.insert(name.get<std::string>());
}

std::string SceneBook::nameProblem(const std::string& name)
{
    // The text rules of a sender's name; the length a scene list shows.
    if (const std::string problem = RoutingRules::senderNameProblem(name.substr(0, RoutingRules::kMaxSenderNameLength));
        !problem.empty())
        return "a scene's name: " + problem;
    // QString counts UTF-16 units, not the bytes of the UTF-8 text: an accented letter counts one,
    // an emoji outside the basic plane two.
    if (QString::fromStdString(name).size() > kMaxNameLength)
        return "a scene's name has at most " + std::to_string(kMaxNameLength) + " characters";
    return {};
}

std::string SceneBook::pathOf(const std::string& name) const
{
    return _folder + "/" + hexOf(name) + kSuffix;
}

RoutingResult SceneBook::save(const std::string& name, const std::vector<std::string>& senders, bool replace)
{
    if (auto refusal = RoutingService::refusalFor(Caller::Role::Operate))
        return *refusal;
    if (const std::string problem = nameProblem(name); !problem.empty())
        return RoutingResult::refused(Refusal::Invalid, problem);
    // One immutable snapshot serves the whole save, so all senders come from the same revision
    // even if the routing moves on meanwhile. That revision is also the one returned.
    const std::shared_ptr<const RoutingSnapshot> now = _state.snapshot();
    json list = json::array();
    json delays = json::array();
    const auto add = [&](const std::string& sender, const RoutingSnapshot::Sender& entry) {
        list.push_back(senderJson(sender, entry));
        delays.push_back({{"delay", entry.delayMs}, {"senderName", sender}});
    };
    if (senders.empty()) {
        for (const auto& [sender, entry] : now->senders)
            add(sender, entry);
    } else {
        // The set drops repeated names, so a sender asked for twice is written once. One unknown
        // name refuses the whole save before any file is touched.
        for (const std::string& sender : std::set<std::string>(senders.begin(), senders.end())) {
            const auto it = now->senders.find(sender);
            if (it == now->senders.end())
                return RoutingResult::refused(Refusal::NotFound, "there is no sender " + inQuotes(sender));
            add(sender, it->second);
        }
    }
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw.
    const std::string text =
        json {{"scene", name}, {"senderChannelMappings", list}, {"senderDelayMappings", delays}}.dump(
            4, ' ', false, json::error_handler_t::replace) +
        "\n";
    std::lock_guard<std::mutex> lock(_mutex);
    std::error_code ignored;
    fs::create_directories(_folder, ignored);
    const std::string path = pathOf(name);
    if (!replace && fs::exists(path))
        return RoutingResult::refused(Refusal::Conflict, "there is a scene " + inQuotes(name) + " already");
    // Only a new file counts against the limit, so an existing scene can still be replaced when
    // the book is full.
    if (!fs::exists(path)) {
        size_t kept = 0;
        for (const auto& entry : fs::directory_iterator(_folder, ignored))
            kept += entry.path().extension() == kSuffix;
        if (kept >= size_t(kMaxScenes))
            return RoutingResult::refused(Refusal::Invalid,
                                          "at most " + std::to_string(kMaxScenes) + " scenes are kept");
    }
    std::string error;
    if (!MappingFile::writeAtomically(path, text, &error))
        return RoutingResult::refused(Refusal::Failed, "the scene " + inQuotes(name) + " cannot be written: " + error);
    qInfo().noquote() << "Scene" << QString::fromStdString(name) << "kept with" << list.size() << "senders";
    return RoutingResult::appliedAt(now->revision);
}

std::vector<SceneBook::Entry> SceneBook::list() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<Entry> scenes;
    std::error_code ignored;
    // With the error code given, a folder that cannot be opened yields no entries instead of an
    // exception, so a book never saved to lists as empty.
    for (const auto& file : fs::directory_iterator(_folder, ignored)) {
        if (file.path().extension() != kSuffix)
            continue;
        const std::optional<std::string> name = fromHex(file.path().stem().string());
        if (!name || !nameProblem(*name).empty())
            continue;  // not one of the book's files
        Entry entry {*name, {}};
        std::vector<RoutingService::SenderSetting> senders;
        std::string error;
        // A scene whose file cannot be read is still listed, with no senders, so that it can be
        // seen and removed.
        if (read(*name, senders, error))
            for (const RoutingService::SenderSetting& sender : senders)
                entry.senders.push_back(sender.name);
        scenes.push_back(std::move(entry));
    }
    // Directory order is unspecified; sorting by the bytes of the name keeps the list stable
    // between calls.
    std::sort(scenes.begin(), scenes.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return scenes;
}

RoutingResult SceneBook::rename(const std::string& from, const std::string& to)
{
    if (auto refusal = RoutingService::refusalFor(Caller::Role::Operate))
        return *refusal;
    if (const std::string problem = nameProblem(to); !problem.empty())
        return RoutingResult::refused(Refusal::Invalid, problem);
    // A name the rules refuse cannot have been saved, so the old name is answered as not found,
    // while a bad new name is invalid.
    if (!nameProblem(from).empty())
        return RoutingResult::refused(Refusal::NotFound, "there is no scene " + inQuotes(from));
    std::lock_guard<std::mutex> lock(_mutex);
    if (!fs::exists(pathOf(from)))
        return RoutingResult::refused(Refusal::NotFound, "there is no scene " + inQuotes(from));
    // After the existence check, so that an unknown scene is refused even under its own name, and
    // before the conflict check, which would find the scene in its own way.
    if (from == to)
        return RoutingResult::appliedAt(_state.revision());
    if (fs::exists(pathOf(to)))
        return RoutingResult::refused(Refusal::Conflict, "there is a scene " + inQuotes(to) + " already");
    // The name is written in the file too: the new file first, then the old one goes.
    std::ifstream in(pathOf(from));
    std::stringstream text;
    text << in.rdbuf();
    json document = json::parse(text.str(), nullptr, false);
    // Refused before anything is written, so a damaged scene keeps its old file and name.
    if (!document.is_object())
        return RoutingResult::refused(Refusal::Failed, "the scene " + inQuotes(from) + " cannot be read");
    document["scene"] = to;
    std::string error;
    if (!MappingFile::writeAtomically(pathOf(to), document.dump(4, ' ', false, json::error_handler_t::replace) + "\n",
                                      &error))
        return RoutingResult::refused(Refusal::Failed, "the scene cannot be renamed: " + error);
    std::remove(pathOf(from).c_str());
    return RoutingResult::appliedAt(_state.revision());
}

RoutingResult SceneBook::remove(const std::string& name)
{
    if (auto refusal = RoutingService::refusalFor(Caller::Role::Operate))
        return *refusal;
    if (!nameProblem(name).empty())
        return RoutingResult::refused(Refusal::NotFound, "there is no scene " + inQuotes(name));
    std::lock_guard<std::mutex> lock(_mutex);
    // No existence check beforehand: the error of the removal itself tells a missing scene from
    // one that could not be deleted.
    if (std::remove(pathOf(name).c_str()) != 0)
        return errno == ENOENT ? RoutingResult::refused(Refusal::NotFound, "there is no scene " + inQuotes(name))
                               : RoutingResult::refused(Refusal::Failed, "the scene " + inQuotes(name) +
                                                                             " cannot be removed: " + std::strerror(errno));
    return RoutingResult::appliedAt(_state.revision());
}

// Appends the scene's senders only once the whole file has parsed, so on false the list is as the
// caller gave it. Call with _mutex held, and do not lock it here: it is not recursive.
bool SceneBook::read(const std::string& name, std::vector<RoutingService::SenderSetting>& senders,
                     std::string& error) const
{
    const std::string path = pathOf(name);
    std::error_code failed;
    const auto size = fs::file_size(path, failed);
    if (failed) {
        // recall recognises a missing scene by the opening words "there is no"; change them in
        // both places or it will answer Failed instead of NotFound.
        error = "there is no scene " + inQuotes(name);
        return false;
    }
    if (size > kMaxFileBytes) {
        error = "the scene " + inQuotes(name) + " is too large to be a scene";
        return false;
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    MappingFile::Content content;
    std::string why;
    if (!MappingFile::parse(text.str(), content, why)) {
        error = "the scene " + inQuotes(name) + " cannot be read: " + why;
        return false;
    }
    for (MappingFile::Sender& sender : content.senders)
        senders.push_back({sender.name, std::move(sender.channels), sender.videoSource});
    return true;
}

SceneBook::Outcome SceneBook::recall(const std::string& name, const std::vector<std::string>& only, bool preview,
                                     int crossfadeMs)
{
    Outcome outcome;
    if (!nameProblem(name).empty()) {
        outcome.result = RoutingResult::refused(Refusal::NotFound, "there is no scene " + inQuotes(name));
        return outcome;
    }
    // Held through putInForce until the undo is stored, so that two recalls cannot store their
    // undo steps in the wrong order.
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<RoutingService::SenderSetting> senders;
    std::string error;
    if (!read(name, senders, error)) {
        // rfind from position 0 can only match at the start, which makes this a prefix test on the
        // error from read.
        outcome.result = RoutingResult::refused(error.rfind("there is no", 0) == 0 ? Refusal::NotFound : Refusal::Failed,
                                                error);
        return outcome;
    }
    std::vector<RoutingService::SenderSetting> chosen;
    for (RoutingService::SenderSetting& sender : senders) {
        // An empty `only` means the whole scene.
        if (!only.empty() && std::find(only.begin(), only.end(), sender.name) == only.end())
            continue;
        if (_recallSafe.count(sender.name)) {
            outcome.notes.push_back("the sender " + inQuotes(sender.name) + " is recall safe: left as it is");
            continue;
        }
        // The move empties this entry's name in `senders`; entries skipped above keep theirs.
        chosen.push_back(std::move(sender));
    }
    // Both lists are searched because chosen names have moved out of `senders` while recall-safe
    // ones are still there. With A chosen, B recall safe and A, B and C asked for, A is found in
    // `chosen`, B in `senders`, and only C gets a note.
    for (const std::string& wanted : only)
        if (std::none_of(senders.begin(), senders.end(),
                         [&](const RoutingService::SenderSetting& s) { return s.name == wanted; }) &&
            std::none_of(chosen.begin(), chosen.end(),
                         [&](const RoutingService::SenderSetting& s) { return s.name == wanted; }))
            outcome.notes.push_back("the scene " + inQuotes(name) + " has no sender " + inQuotes(wanted));
    RoutingService::Recall recall = _routing.putInForce(chosen, preview, crossfadeMs);
    outcome.result = recall.result;
    outcome.notes.insert(outcome.notes.end(), recall.notes.begin(), recall.notes.end());
    outcome.changes = std::move(recall.changes);
    // A preview, a refused recall or one that changes nothing leaves the earlier undo step in
    // place.
    if (!preview && recall.result.applied() && !outcome.changes.empty()) {
        _undo = std::move(recall.before);
        qInfo().noquote() << "Scene" << QString::fromStdString(name) << "recalled:" << outcome.changes.size()
                          << "changes";
    }
    return outcome;
}

SceneBook::Outcome SceneBook::undo()
{
    Outcome outcome;
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_undo) {
        outcome.result = RoutingResult::refused(Refusal::NotFound, "there is no recall to undo");
        return outcome;
    }
    // Goes straight to the service, without consulting the recall-safe set, and with the usual
    // short glide whatever crossfade the recall had.
    RoutingService::Recall recall = _routing.putInForce(*_undo, false);
    outcome.result = recall.result;
    outcome.notes = std::move(recall.notes);
    outcome.changes = std::move(recall.changes);
    // Used up only when applied: a refused undo can be tried again. What this call replaced is not
    // stored, so an undo cannot itself be undone.
    if (recall.result.applied())
        _undo.reset();
    return outcome;
}

RoutingResult SceneBook::setRecallSafe(const std::string& sender, bool safe)
{
    if (auto refusal = RoutingService::refusalFor(Caller::Role::Operate))
        return *refusal;
    // Only the text of the name is checked, not whether such a sender exists, so one can be marked
    // before it is made.
    if (const std::string problem = RoutingRules::senderNameProblem(sender); !problem.empty())
        return RoutingResult::refused(Refusal::Invalid, problem);
    std::lock_guard<std::mutex> lock(_mutex);
    if (safe)
        _recallSafe.insert(sender);
    else
        _recallSafe.erase(sender);
    saveRecallSafe();
    return RoutingResult::appliedAt(_state.revision());
}

// Returns a copy, since a reference would be read after the lock is released.
std::set<std::string> SceneBook::recallSafe() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _recallSafe;
}

void SceneBook::saveRecallSafe() const
{
    std::error_code ignored;
    fs::create_directories(_folder, ignored);
    std::string error;
    // A failed write is only logged: the set in memory still holds for this run. The set is
    // ordered, so the names are written sorted.
    if (!MappingFile::writeAtomically(_folder + "/" + kRecallSafeFile,
                                      json {{"senders", _recallSafe}}.dump(4, ' ', false,
                                                                           json::error_handler_t::replace) +
                                          "\n",
                                      &error))
        qWarning().noquote() << "The recall-safe senders cannot be kept:" << QString::fromStdString(error);
}
