// The mapping session: the routing's life in its file and the restored delays told to the page.
#include "controller/MappingSession.h"

#include "records/NDISenderData.h"
#include "records/SenderData.h"
#include "records/ThreadName.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace {

// How long a save waits for a mapping-file load under way to be applied (a block or two in the
// ordinary course): the report that its senders are in force wakes it.
constexpr auto kLoadSettleLimit = std::chrono::seconds(5);
constexpr const char* kConfigFileName = "sendersChannelMappings.vltrnc";
const int kDefaultSenderChannels[] = {4, 2, 6};

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string errnoText(int error)
{
    return std::strerror(error);
}

// The whole file, or why not: a file that cannot be opened, a folder, a read that fails.
bool readWhole(const std::string& path, std::string& text, std::string& error)
{
    // Not blocking: a pipe at the path would otherwise hold the thread until someone writes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errnoText(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = S_ISDIR(info.st_mode) ? "it is a folder, not a file" : "it is not a regular file";
        return false;
    }
    // Beyond what a mapping file may hold, the parse refuses it anyway: read a little past it.
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errnoText(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    return true;
}

const char* kindText(MappingSession::SaveKind kind)
{
    switch (kind) {
    case MappingSession::SaveKind::Save: return "save";
    case MappingSession::SaveKind::SaveAs: return "saveAs";
    case MappingSession::SaveKind::Autosave: return "autosave";
    case MappingSession::SaveKind::Stop: return "stop";
    }
    return "save";
}

}  // namespace

MappingSession::MappingSession(EngineCommands& commands, BlockEngine& blocks, Housekeeping& housekeeping,
                               EngineListener* listener)
    : _commands(commands), _blocks(blocks), _housekeeping(housekeeping), _listener(listener)
{
    // A new protocol id is written as a routing change is.
    _stableIds.onChange([this] {
        {
            std::lock_guard<std::mutex> lock(_autosaveMutex);
            _autosaveNudged = true;
        }
        _autosaveWake.notify_all();
    });
}

MappingSession::~MappingSession()
{
    stopAutosave();
}

std::string MappingSession::defaultConfigFilePath()
{
    QCoreApplication::setOrganizationName("Tolvex");
    QCoreApplication::setApplicationName("Veltrane");
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString() + "/" +
           kConfigFileName;
}

void MappingSession::notice(const std::string& message)
{
    if (_listener)
        _listener->noticeInUI(message);
}

// ---- start-up --------------------------------------------------------------------------------

void MappingSession::restoreAtStart()
{
    _configFilePath = defaultConfigFilePath();
    bool restored = false;
    struct stat info {};
    // A name that exists but cannot be read is not the same as none: the user's routing may be
    // in it, and the defaults must never be written over it.
    if (::lstat(_configFilePath.c_str(), &info) == 0) {
        std::string error;
        MappingFile::Content content;
        restored = readMappingFile(_configFilePath, content, error);
        if (restored) {
            _stableIds.restore(content.stableIds);
            _commands.queueMappingFile(content, 0);
            qInfo().noquote() << "Loaded channel mappings from" << QString::fromStdString(_configFilePath);
        } else {
            const std::string copy = MappingFile::unreadableCopyPath(_configFilePath);
            const bool kept = std::rename(_configFilePath.c_str(), copy.c_str()) == 0;
            std::string what = "Cannot read channel mappings from " + _configFilePath + ": " + error;
            if (kept) {
                what += "; kept it as " + copy;
            } else {
                // Left where it is, and nothing saved over it: the user decides what becomes of
                // it (Save Config As keeps this session's routing elsewhere).
                _defaultFileKept = true;
                what += "; could not keep a copy (" + errnoText(errno) +
                        "), so it is left as it is and nothing is saved over it";
            }
            qCritical().noquote() << QString::fromStdString(what);
            notice(what + ". The default senders are in use.");
        }
    }
    if (!restored)
        for (int i = 0; i < 3; ++i)
            _commands.addSender("VLTRN Sender " + std::to_string(i + 1), kDefaultSenderChannels[i]);
    if (_blocks.playsOutput())
        _commands.addSender(kMonitorSender, 2);
    // The page learns the start-up senders, "Monitor" included, from this one report.
    _commands.queueMessage(command::SendersInitialized {0});
}

// ---- saves -----------------------------------------------------------------------------------

MappingSession::SaveOutcome MappingSession::writeRouting(const std::string& path)
{
    SaveOutcome outcome;
    // A load under way: what is in force is the file being loaded, and a save now writes it
    // once its commands are applied, not the routing half-way through.
    {
        std::unique_lock<std::mutex> lock(_loadsMutex);
        const bool settled = _loadsInForceWake.wait_for(lock, kLoadSettleLimit, [this] {
            return _blocks.loadsInForce() >= _loadGeneration.load(std::memory_order_acquire);
        });
        if (!settled) {
            outcome.reason = "a mapping-file load is still under way";
            return outcome;
        }
    }
    std::string text;
    // Copied before the model lock, which the ids' own lock never waits under.
    const StableIds::Sections ids = _stableIds.sections();
    {
        std::lock_guard<std::mutex> lock(_blocks.queueMutex());
        text = MappingFile::serialize(_blocks.ndiSendersData(), _blocks.sourceLabels(), _blocks.listen(), ids);
    }
    const std::string folder = folderOf(path);
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            outcome.reason = "cannot create the folder " + folder + ": " + error.message();
            return outcome;
        }
    }
    std::string error;
    if (!MappingFile::writeAtomically(path, text, &error)) {
        outcome.reason = error;
        return outcome;
    }
    outcome.ok = true;
    return outcome;
}

MappingSession::SaveOutcome MappingSession::saveChannelMappings(const std::string& path, SaveKind kind)
{
    SaveOutcome outcome;
    if (_defaultFileKept.load(std::memory_order_acquire) && path == defaultConfigFilePath())
        outcome.reason = "the mapping file found at start-up could not be read and is kept as it is; "
                         "use Save Config As to keep this routing";
    else
        outcome = writeRouting(path);
    report(kind, path, outcome);
    return outcome;
}

MappingSession::SaveOutcome MappingSession::saveDefaultFile(SaveKind kind)
{
    if (_defaultFileKept.load(std::memory_order_acquire)) {
        SaveOutcome kept;
        kept.ok = false;
        kept.reason = "the unreadable file found at start-up is kept as it is";
        return kept;
    }
    return saveChannelMappings(defaultConfigFilePath(), kind);
}

void MappingSession::report(SaveKind kind, const std::string& path, const SaveOutcome& outcome)
{
    if (!outcome.ok)
        qWarning().noquote() << "Cannot save channel mappings to" << QString::fromStdString(path) << ":"
                             << QString::fromStdString(outcome.reason);
    if (kind == SaveKind::Stop)
        return;
    if (kind == SaveKind::Autosave) {
        // A failure that repeats is told once, until a save succeeds again.
        std::lock_guard<std::mutex> lock(_reportMutex);
        if (outcome.ok) {
            if (_autosaveFailureShown.empty())
                return;
            _autosaveFailureShown.clear();
        } else {
            if (_autosaveFailureShown == outcome.reason)
                return;
            _autosaveFailureShown = outcome.reason;
        }
    }
    if (_listener)
        _listener->saveResultInUI(kindText(kind), path, outcome.ok, outcome.reason);
}

// ---- the autosave ----------------------------------------------------------------------------

void MappingSession::startAutosave()
{
    std::lock_guard<std::mutex> lock(_autosaveMutex);
    if (_autosave.joinable())
        return;
    _autosaveStop = false;
    _autosave = std::thread([this] { autosaveLoop(); });
}

void MappingSession::stopAutosave()
{
    {
        std::lock_guard<std::mutex> lock(_autosaveMutex);
        _autosaveStop = true;
    }
    _autosaveWake.notify_all();
    if (_autosave.joinable())
        _autosave.join();
}

void MappingSession::routingMayHaveMoved()
{
    // Every block with a report wakes the housekeeping thread: most find nothing new here.
    if (savedGeneration() == _autosaveLookedAt.load(std::memory_order_acquire))
        return;
    {
        std::lock_guard<std::mutex> lock(_autosaveMutex);
        _autosaveNudged = true;
    }
    _autosaveWake.notify_all();
}

uint64_t MappingSession::savedGeneration() const
{
    // Both only grow: their sum moves whenever either does.
    return _blocks.routingGeneration() + _stableIds.generation();
}

void MappingSession::autosaveLoop()
{
    nameThisThread("vltrn-autosave");
    // What the file holds: the routing as it stood when the engine started (written then).
    uint64_t saved = savedGeneration();
    _autosaveLookedAt.store(saved, std::memory_order_release);
    auto lastSave = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(_autosaveMutex);
    while (!_autosaveStop) {
        const uint64_t now = savedGeneration();
        _autosaveLookedAt.store(now, std::memory_order_release);
        if (now == saved) {
            // Nothing to write: asleep until the housekeeping thread sees the generation move.
            _autosaveWake.wait(lock, [this] { return _autosaveStop || _autosaveNudged; });
            _autosaveNudged = false;
            continue;
        }
        // A burst of changes (a delay dragged, a load) is written a few times a second at
        // most, and every change reaches the disk within the interval.
        const auto left = _autosaveInterval.load(std::memory_order_relaxed) - (std::chrono::steady_clock::now() - lastSave);
        if (left > std::chrono::steady_clock::duration::zero()) {
            _autosaveWake.wait_for(lock, left, [this] { return _autosaveStop; });
            continue;
        }
        lock.unlock();
        const SaveOutcome outcome = saveDefaultFile(SaveKind::Autosave);
        lastSave = std::chrono::steady_clock::now();
        // A failed write is tried again an interval later; the page was told once.
        if (outcome.ok || _defaultFileKept.load(std::memory_order_acquire))
            saved = now;
        lock.lock();
    }
}

// ---- loads -----------------------------------------------------------------------------------

bool MappingSession::restoreSavedChannelMappings(const std::string& path, std::string* reason)
{
    std::string error;
    MappingFile::Content content;
    if (!readMappingFile(path, content, error)) {
        const std::string what = "Cannot read channel mappings from " + path + ": " + error;
        if (reason)
            *reason = what;
        qCritical().noquote() << QString::fromStdString(what);
        notice(what + ". Nothing was changed.");
        return false;
    }
    // Put in force in place, on the housekeeping thread, where its new senders are made; a save
    // meanwhile waits for it.
    const uint64_t load = _loadGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
    auto shared = std::make_shared<MappingFile::Content>(std::move(content));
    _housekeeping.post([this, load, shared] {
        // A later load supersedes this one: its own batch follows.
        if (load == _loadGeneration.load(std::memory_order_acquire))
            _commands.queueMappingFile(*shared, load);
    });
    qInfo().noquote() << "Loaded channel mappings from" << QString::fromStdString(path);
    return true;
}

bool MappingSession::readMappingFile(const std::string& path, MappingFile::Content& content, std::string& error)
{
    std::string text;
    if (!readWhole(path, text, error))
        return false;
    return MappingFile::parse(text, content, error);
}

// ---- the delays told to the page ---------------------------------------------------------------

void MappingSession::sendersInForce(uint64_t /*load*/)
{
    // A save waiting for a load goes on once the engine's own count has reached it.
    std::lock_guard<std::mutex> lock(_loadsMutex);
    _loadsInForceWake.notify_all();
}
