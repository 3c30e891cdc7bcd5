// The mapping session: the routing's life in its file and the restored delays told to the page.
#include "controller/MappingSession.h"

#include "records/NDISenderData.h"
#include "records/SenderData.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>
#include <QString>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace {

// How long a save waits for a mapping-file load under way to put its senders in (about a second
// in the ordinary course), and how often it looks.
constexpr auto kLoadSettleLimit = std::chrono::seconds(5);
constexpr auto kLoadSettlePoll = std::chrono::milliseconds(5);
// How often a mapping-file load looks whether the clock thread has cleared the senders yet.
constexpr auto kClearPoll = std::chrono::milliseconds(5);
constexpr const char* kConfigFileName = "sendersChannelMappings.vltrnc";
const int kDefaultSenderChannels[] = {4, 2, 6};

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

MappingSession::MappingSession(EngineCommands& commands, BlockEngine& blocks, Housekeeping& housekeeping,
                               EngineListener* listener)
    : _commands(commands), _blocks(blocks), _housekeeping(housekeeping), _listener(listener)
{
}

std::string MappingSession::defaultConfigFilePath()
{
    QCoreApplication::setOrganizationName("Tolvex");
    QCoreApplication::setApplicationName("Veltrane");
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString() + "/" +
           kConfigFileName;
}

void MappingSession::restoreAtStart()
{
    _configFilePath = defaultConfigFilePath();
    bool restored = false;
    if (std::ifstream(_configFilePath).is_open()) {
        // Nothing to clear yet: the file's senders are made here and applied before the first
        // block, once.
        std::string error;
        MappingFile::Content content;
        restored = readMappingFile(_configFilePath, content, error);
        if (restored) {
            std::unordered_map<std::string, int> delays;
            for (const auto& [name, delay] : content.delays)
                if (delay != 0)
                    delays[name] = delay;
            {
                std::lock_guard<std::mutex> lock(_delaysMutex);
                _pendingDelays = std::move(delays);
                _delaysLoad = 0;
                _delaysArmed = false;
            }
            _commands.queueSenderSet(content, 0, [] {});
            qInfo().noquote() << "Loaded channel mappings from" << QString::fromStdString(_configFilePath);
        } else {
            // Keep what the user had: the save below would replace it.
            const std::string copy = MappingFile::unreadableCopyPath(_configFilePath);
            const bool kept = std::rename(_configFilePath.c_str(), copy.c_str()) == 0;
            qCritical().noquote() << "Cannot read channel mappings from" << QString::fromStdString(_configFilePath)
                                  << ":" << QString::fromStdString(error)
                                  << (kept ? "; kept it as " + QString::fromStdString(copy)
                                           : QStringLiteral("; could not keep a copy"));
        }
    }
    if (!restored)
        for (int i = 0; i < 3; ++i)
            _commands.addSender("VLTRN Sender " + std::to_string(i + 1), kDefaultSenderChannels[i]);
    if (_blocks.playsOutput())
        _commands.addSender(kMonitorSender, 2);
    // The page learns the start-up senders, "Monitor" included, from this one report.
    _commands.queueMessage(AudioControllerMessage(SENDERS_INITIALIZED, ""));
}

void MappingSession::saveChannelMappings(const std::string& path)
{
    // A load under way has cleared the senders and not yet put its own in: what is in force is
    // the file being loaded, and a save now (Save Config, or the one at the stop) would write an
    // empty routing over the user's. It waits for the load to be in force.
    const auto deadline = std::chrono::steady_clock::now() + kLoadSettleLimit;
    while (_blocks.loadsInForce() < _loadGeneration.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            qWarning().noquote() << "Cannot save channel mappings to" << QString::fromStdString(path)
                                 << ": a mapping-file load is still under way";
            return;
        }
        std::this_thread::sleep_for(kLoadSettlePoll);
    }
    std::string text;
    {
        std::lock_guard<std::mutex> lock(_blocks.queueMutex());
        text = MappingFile::serialize(_blocks.sendersChannelMappings(), _blocks.sendersVideoSource(),
                                      _blocks.ndiSendersData());
    }
    const std::string folder = folderOf(path);
    std::error_code error;
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, error);
        if (error || ::chdir(folder.c_str()) != 0)
            return;
    }
    if (!MappingFile::writeAtomically(path, text))
        qWarning().noquote() << "Cannot save channel mappings to" << QString::fromStdString(path);
}

void MappingSession::restoreSavedChannelMappings(const std::string& path)
{
    std::string error;
    MappingFile::Content content;
    if (!readMappingFile(path, content, error)) {
        if (!error.empty())
            qCritical().noquote() << "Cannot read channel mappings from" << QString::fromStdString(path) << ":"
                                  << QString::fromStdString(error);
        return;
    }
    // The senders go at the next block. Receivers get a second to let go of them before new
    // senders of the same names appear; the pause is the housekeeping thread's, and the blocks
    // go on meanwhile with no senders. A later load supersedes this one.
    const uint64_t load = _loadGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
    {
        std::lock_guard<std::mutex> lock(_delaysMutex);
        _pendingDelays.clear();
        _delaysArmed = false;
    }
    uint64_t clear = 0;
    {
        std::lock_guard<std::mutex> lock(_blocks.queueMutex());
        clear = ++_clearsQueued;
    }
    _commands.queueMessage(AudioControllerMessage(SENDERS_CLEARED, ""));
    auto shared = std::make_shared<MappingFile::Content>(std::move(content));
    _housekeeping.post([this, load, clear, shared] { awaitClear(load, clear, shared); });
    qInfo().noquote() << "Loaded channel mappings from" << QString::fromStdString(path);
}

void MappingSession::awaitClear(uint64_t load, uint64_t clear, std::shared_ptr<MappingFile::Content> content)
{
    if (load != _loadGeneration.load(std::memory_order_acquire))
        return;
    if (_blocks.clearsApplied() < clear) {
        _housekeeping.postAfter(kClearPoll, [this, load, clear, content] { awaitClear(load, clear, content); });
        return;
    }
    // The cleared senders' NDI senders go now; the pause runs from here.
    _blocks.handover().collect();
    _housekeeping.postAfter(_sendersClearedPause.load(std::memory_order_relaxed), [this, load, content] {
        if (load != _loadGeneration.load(std::memory_order_acquire))
            return;
        std::unordered_map<std::string, int> delays;
        for (const auto& [name, delay] : content->delays)
            if (delay != 0)
                delays[name] = delay;
        {
            std::lock_guard<std::mutex> lock(_delaysMutex);
            _pendingDelays = std::move(delays);
            _delaysLoad = load;
            _delaysArmed = false;
        }
        _commands.queueSenderSet(*content, load, [] {});
    });
}

bool MappingSession::readMappingFile(const std::string& path, MappingFile::Content& content, std::string& error)
{
    const std::string folder = folderOf(path);
    if (!folder.empty()) {
        const QString absolute = QDir(QString::fromStdString(folder)).absolutePath();
        std::error_code failed;
        std::filesystem::create_directories(folder, failed);
        if (failed) {
            qCritical().noquote() << "Cannot create path" << absolute;
            return false;
        }
        if (::chdir(folder.c_str()) != 0) {
            qCritical().noquote() << "Cannot change current path to" << absolute;
            return false;
        }
    }
    std::string text;
    if (std::ifstream file {path, std::ios::binary}) {
        std::ostringstream stream;
        stream << file.rdbuf();
        text = stream.str();
    }
    return MappingFile::parse(text, content, error);
}

// ---- the delays told to the page ---------------------------------------------------------------

void MappingSession::sendersInForce(uint64_t load)
{
    {
        std::lock_guard<std::mutex> lock(_delaysMutex);
        // An earlier set's report says nothing of the delays of a later load.
        if (load < _delaysLoad)
            return;
        _delaysArmed = true;
    }
    tellPendingDelays();
}

void MappingSession::pageReady()
{
    {
        std::lock_guard<std::mutex> lock(_delaysMutex);
        _pageReady = true;
    }
    tellPendingDelays();
}

void MappingSession::tellPendingDelays()
{
    std::unordered_map<std::string, int> delays;
    {
        std::lock_guard<std::mutex> lock(_delaysMutex);
        if (!_delaysArmed || !_pageReady)
            return;
        std::swap(delays, _pendingDelays);
    }
    // The delays came in force with their senders; the page only learns them now, as the
    // senders hold them.
    std::vector<std::pair<std::string, int>> told;
    {
        std::lock_guard<std::mutex> lock(_blocks.queueMutex());
        for (const auto& [name, delay] : delays) {
            const auto it = _blocks.ndiSendersData().find(name);
            if (it == _blocks.ndiSendersData().end())
                continue;
            told.emplace_back(
                name, int(std::lround(it->second->delayBuffer.delaySeconds.load(std::memory_order_acquire) * 1000.0)));
        }
    }
    if (_listener)
        for (const auto& [name, delay] : told)
            _listener->setAVDelayInUI(name, delay);
}
