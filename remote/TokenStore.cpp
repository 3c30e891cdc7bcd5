// The remote interface's access tokens: several, each named and with a role, kept as SHA-256
// hashes in a file only its owner may read or write.
#include "TokenStore.h"

#include "AccessToken.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps named tokens in a JSON file and answers from a copy in memory whether a presented token is
// one of them. open takes over an old single token if there is one, then reads the file; refresh
// reads it again when its stamp (existence, inode, time and size) differs from the last one. make
// and revoke both go through change, which locks the folder, reads the file afresh, applies the
// edit and has write replace the file. Each successful read ends in a list and a stamp that belong
// together, and the two are stored together.
constexpr qsizetype kMaxFileBytes = 256 * 1024;

// Reads errno, so it has to be called before another system call can overwrite it; read and write
// build their message before they close the descriptor.
QString systemError(const char* what)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// Accepts just the form hashOf produces: 64 characters, digits and lower-case a to f. entryOf
// counts on it, since it indexes each stored hash up to the length of a fresh one and compares
// byte by byte, where an upper-case "A" would not equal "a".
bool isHexHash(const QByteArray& text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The folder's lock, held while one process reads, changes and writes the store.
class FolderLock {
public:
    // The folder is locked and not the token file, because write renames a new file over the old
    // one: a lock on the file would stay with the replaced inode, and the next process would lock
    // a different one. The call waits until another holder is done.
    explicit FolderLock(const QString& folder)
    {
        fd_ = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~FolderLock()
    {
        if (fd_ >= 0)
            ::close(fd_);  // releases the lock
    }
    // A copy would close the same descriptor a second time and let the lock go early.
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    // -1 means that no folder is open and there is nothing to close.
    int fd_ = -1;
};

}  // namespace

TokenStore::TokenStore(QString path, QString legacyPath) : path_(std::move(path)), legacyPath_(std::move(legacyPath))
{
}

// Returns the reason a name is refused, or an empty string when it is good. It guards names on the
// way in (make), those read back from the file, and those taken from a request's path.
QString TokenStore::nameProblem(const QString& name)
{
    if (name.isEmpty() || name.size() > kMaxNameLength)
        return QStringLiteral("a token's name has 1 to %1 characters").arg(kMaxNameLength);
    // The window's own user: a token of that name would hold what the window protects.
    if (name == QLatin1String(Caller::local().user.c_str()))
        return QStringLiteral("\"%1\" is the window's own user: choose another name").arg(name);
    // Names appear in logs and on pages: letters, digits and a few marks only.
    for (QChar c : name)
        if (!(c.isLetterOrNumber() || c == '-' || c == '_' || c == '.' || c == '@'))
            return QStringLiteral("a token's name has letters, digits and - _ . @ only");
    return {};
}

// The inverse of Caller::roleName, so a role that write stores is read back as itself. The match
// is exact: other case or surrounding spaces give no role.
std::optional<Caller::Role> TokenStore::roleOf(const QString& text)
{
    for (Caller::Role role : {Caller::Role::View, Caller::Role::Operate, Caller::Role::Admin})
        if (text == QLatin1String(Caller::roleName(role)))
            return role;
    return std::nullopt;
}

// Hashes the token's text, the hex characters a client sends, and not the random bytes behind
// them. The result is 64 lower-case hex characters.
QByteArray TokenStore::hashOf(QByteArrayView token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

// Gives the entries and the stamp of the same opened file. A missing file is success with no
// entries and an empty stamp. O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK
// keeps the open from waiting when the path is a pipe. On failure both outputs stay empty, and
// *error is written without a check, so callers must pass a valid pointer.
bool TokenStore::read(std::vector<Entry>& into, Stamp& stamp, QString* error) const
{
    into.clear();
    stamp = {};
    // Opened before it is looked at, so that what is checked is what is read.
    const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        *error = errno == ELOOP ? QStringLiteral("the token file is a symbolic link")
                                : systemError("cannot open the token file");
        return false;
    }
    struct stat st {};
    QByteArray text;
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        *error = systemError("cannot look at the token file");
    } else if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("the token file is not a regular file");
    } else if (st.st_uid != ::geteuid()) {
        *error = QStringLiteral("the token file belongs to another user");
    } else if ((st.st_mode & 022) != 0) {
        // Anyone who may write it may have added a token of their own.
        *error = QStringLiteral("others may write the token file: make it the owner's alone (chmod 600)");
    } else if (st.st_size > kMaxFileBytes) {
        *error = QStringLiteral("the token file is too large to be a token file");
    } else {
        text.resize(qsizetype(st.st_size));
        // Anything short of the whole size counts as a failure, so a partly read list is not
        // parsed. An empty file passes here and is refused below, as it holds no JSON object.
        ok = ::read(fd, text.data(), size_t(text.size())) == ssize_t(text.size());
        if (!ok)
            *error = systemError("cannot read the token file");
        // Hashes alone, but still the owner's: group and others lose their reading.
        if (ok && (st.st_mode & 044) != 0)
            ::fchmod(fd, 0600);
    }
    ::close(fd);
    if (!ok)
        return false;

    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (!document.isObject() || !document.object().value("tokens").isArray()) {
        *error = QStringLiteral("the token file does not hold tokens");
        return false;
    }
    for (const QJsonValue& value : document.object().value("tokens").toArray()) {
        const QJsonObject object = value.toObject();
        Entry entry;
        entry.name = object.value("name").toString();
        const std::optional<Caller::Role> role = roleOf(object.value("role").toString());
        entry.hash = object.value("sha256").toString().toLatin1();
        // One entry that is not a token is left out, and said; the rest still work.
        if (!nameProblem(entry.name).isEmpty() || !role || !isHexHash(entry.hash)) {
            qWarning() << "The token file holds an entry that is not a token: it is left out";
            continue;
        }
        entry.role = *role;
        into.push_back(std::move(entry));
    }
    // Filled from the fstat of the descriptor that was read, so a file put in its place meanwhile
    // has another stamp and refresh notices it. Seconds and nanoseconds become one number: 2 s and
    // 5 ns give 2000000005.
    stamp.exists = true;
    stamp.inode = st.st_ino;
    stamp.mtimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    stamp.size = (long long)st.st_size;
    return true;
}

// Replaces the whole file with these entries. Until the rename succeeds the old file stays as it
// was, and a failure removes the temporary one. Callers hold the folder's lock, through change.
bool TokenStore::write(const std::vector<Entry>& entries, QString* error)
{
    QJsonArray tokens;
    for (const Entry& entry : entries)
        tokens.append(QJsonObject {{"name", entry.name},
                                   {"role", QLatin1String(Caller::roleName(entry.role))},
                                   {"sha256", QString::fromLatin1(entry.hash)}});
    const QByteArray text = QJsonDocument(QJsonObject {{"tokens", tokens}}).toJson();
    // Written beside the file and renamed over it: mkstemp makes it 0600 before a byte is in it.
    QByteArray temp = QFile::encodeName(path_) + ".XXXXXX";
    // Fills in the six X of temp in place, so temp is the real name for the rename and the unlink.
    // Being in the same folder as the target, it can be renamed over it in one step.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = systemError("cannot make the token file");
        return false;
    }
    // The data is flushed before the rename, so that after a crash the token file's name does not
    // lead to contents that never reached the disk.
    bool ok = ::write(fd, text.constData(), size_t(text.size())) == ssize_t(text.size()) && ::fsync(fd) == 0;
    if (!ok)
        *error = systemError("cannot write the token file");
    ::close(fd);
    if (ok && ::rename(temp.constData(), QFile::encodeName(path_).constData()) != 0) {
        *error = systemError("cannot put the token file in place");
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.constData());
        return false;
    }
    // Reading back gives the stamp of the new file, without which the next refresh would take this
    // process's own change for another's. Should it fail, the old list and stamp stay and refresh
    // tries again; the write itself still counts as done.
    std::vector<Entry> reread;
    Stamp stamp;
    QString ignored;
    if (read(reread, stamp, &ignored)) {
        entries_ = std::move(reread);
        stamp_ = stamp;
    }
    return true;
}

// apply gets the list as it is in the file now, not entries_, so changes by other processes are
// kept. If it returns false, with the reason in its second argument, nothing is written.
template <typename Change>
bool TokenStore::change(Change&& apply, QString* error)
{
    const QString folder = QFileInfo(path_).absolutePath();
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot make the token file's folder");
        return false;
    }
    // Needs the folder to exist, hence mkpath first. It lives to the end of the function, so the
    // lock covers the read, the edit and the rename together.
    FolderLock lock(folder);
    std::vector<Entry> entries;
    Stamp stamp;
    if (!read(entries, stamp, error))
        return false;
    if (!apply(entries, error))
        return false;
    return write(entries, error);
}

// Runs before the first read in open, so that a token taken over here is in the list at once. Only
// a failed change makes it return false; an old file that cannot be used, or is not needed, is
// logged and left in place.
bool TokenStore::migrateLegacy(QString* error)
{
    if (legacyPath_.isEmpty() || !QFileInfo::exists(legacyPath_))
        return true;
    QString reason;
    const AccessToken legacy = AccessToken::readOnly(legacyPath_, &reason);
    if (!legacy.isValid()) {
        // Not a token (or another user's): left where it is, and nothing taken from it.
        qWarning().noquote() << "The old token file" << legacyPath_ << "is not taken:" << reason;
        return true;
    }
    const QByteArray hash = hashOf(legacy.text());
    // Carries the decision out of the lambda. It is made under the lock on the freshly read list,
    // so of two processes starting together the second finds the first one's entry and adds none.
    bool added = false;
    const bool ok = change(
        [&hash, &added](std::vector<Entry>& entries, QString*) {
            // A store that has tokens already was made from it, or by the user: nothing to add.
            added = entries.empty();
            if (added)
                entries.push_back(Entry {QStringLiteral("admin"), Caller::Role::Admin, hash});
            return true;
        },
        error);
    if (!ok)
        return false;
    if (!added) {
        qWarning().noquote() << "The old token file" << legacyPath_ << "is not taken: the tokens of" << path_
                             << "are the ones in force";
        return true;
    }
    // The store holds its hash now: the token in the clear goes.
    if (::unlink(QFile::encodeName(legacyPath_).constData()) != 0)
        qWarning().noquote() << "Cannot remove the old token file" << legacyPath_ << ":" << std::strerror(errno);
    else
        qInfo().noquote() << "The remote access token of" << legacyPath_ << "is now the administrator token \"admin\""
                          << "of" << path_;
    return true;
}

bool TokenStore::open(QString* error)
{
    QString ignored;
    if (!error)
        error = &ignored;
    if (!migrateLegacy(error))
        return false;
    std::vector<Entry> entries;
    Stamp stamp;
    if (!read(entries, stamp, error))
        return false;
    entries_ = std::move(entries);
    stamp_ = stamp;
    // Set only after a successful read; until then refresh does nothing.
    opened_ = true;
    return true;
}

// Cheap when nothing moved: one lstat and a comparison. A file rewritten with the same tokens in
// the same order updates the stamp but returns false.
bool TokenStore::refresh()
{
    if (!opened_)
        return false;
    struct stat st {};
    Stamp now;
    if (::lstat(QFile::encodeName(path_).constData(), &st) == 0) {
        now.exists = true;
        now.inode = st.st_ino;
        now.mtimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        now.size = (long long)st.st_size;
    }
    if (now == stamp_)
        return false;
    std::vector<Entry> entries;
    Stamp stamp;
    QString error;
    if (!read(entries, stamp, &error)) {
        // A file that can no longer be trusted admits no one until it can.
        qWarning().noquote() << "The token file" << path_ << "is not taken:" << error;
        entries.clear();
        // Remembers the refused file's stamp, so it is not read and logged again at each call,
        // only once it changes.
        stamp = now;
    }
    // The sizes are compared first because std::equal with three iterators would run past the end
    // of a shorter entries_.
    const bool changed = entries.size() != entries_.size() ||
                         !std::equal(entries.begin(), entries.end(), entries_.begin(), [](const Entry& a, const Entry& b) {
                             return a.name == b.name && a.role == b.role && a.hash == b.hash;
                         });
    entries_ = std::move(entries);
    stamp_ = stamp;
    return changed;
}

std::optional<TokenStore::Entry> TokenStore::entryOf(QByteArrayView token) const
{
    // An empty text has a SHA-256 hash like any other, so it is turned away before hashing.
    if (token.isEmpty())
        return std::nullopt;
    const QByteArray hash = hashOf(token);
    // Every entry is looked at, every byte of each: the time tells nothing of which is near.
    const Entry* found = nullptr;
    for (const Entry& entry : entries_) {
        unsigned char differ = 0;
        // Differing bits pile up and are never cleared: 'a' ^ 'b' leaves 3, and differ stays
        // nonzero whatever follows. Only 64 equal characters leave 0.
        for (qsizetype i = 0; i < hash.size(); ++i)
            differ |= static_cast<unsigned char>(hash[i] ^ entry.hash[i]);
        if (differ == 0)
            found = &entry;
    }
    if (!found)
        return std::nullopt;
    // A copy, since refresh and write replace entries_ and would leave a pointer into it dangling.
    return *found;
}

std::optional<Caller> TokenStore::find(QByteArrayView token) const
{
    const std::optional<Entry> entry = entryOf(token);
    if (!entry)
        return std::nullopt;
    return Caller {entry->name.toStdString(), entry->role};
}

// Asks for name and hash together: if "desk" is revoked and made anew, a client with the old token
// no longer matches, though the name is there again.
bool TokenStore::holds(const QString& name, const QByteArray& hash) const
{
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& entry) { return entry.name == name && entry.hash == hash; });
}

QByteArray TokenStore::make(const QString& name, Caller::Role role, QString* error)
{
    QString ignored;
    if (!error)
        error = &ignored;
    if (const QString problem = nameProblem(name); !problem.isEmpty()) {
        *error = problem;
        return {};
    }
    // 16 bytes make four 32-bit words, filled from the system's generator; toHex turns them into a
    // text of 32 characters.
    std::array<quint32, kTokenBytes / sizeof(quint32)> words {};
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    const QByteArray token =
        QByteArray(reinterpret_cast<const char*>(words.data()), qsizetype(sizeof(words))).toHex();
    const QByteArray hash = hashOf(token);
    // The name and the limit are checked inside change, against the file under its lock, so two
    // processes cannot both add the same name. With 255 entries one more fits; with 256 it is
    // refused.
    const bool ok = change(
        [&](std::vector<Entry>& entries, QString* why) {
            if (std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; })) {
                *why = QStringLiteral("there is a token named \"%1\" already").arg(name);
                return false;
            }
            if (entries.size() >= size_t(kMaxTokens)) {
                *why = QStringLiteral("at most %1 tokens are possible").arg(kMaxTokens);
                return false;
            }
            entries.push_back(Entry {name, role, hash});
            return true;
        },
        error);
    // The token's text is handed out only once its hash is in the file.
    if (!ok)
        return {};
    qInfo().noquote() << "A remote access token" << name << "with the role" << Caller::roleName(role) << "was made";
    return token;
}

// The name is not checked for its form: one that could not be a token's is simply not found. After
// success entries_ no longer has the token, as write reads the file back.
bool TokenStore::revoke(const QString& name, QString* error)
{
    QString ignored;
    if (!error)
        error = &ignored;
    const bool ok = change(
        [&](std::vector<Entry>& entries, QString* why) {
            const auto it =
                std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
            if (it == entries.end()) {
                *why = QStringLiteral("there is no token named \"%1\"").arg(name);
                return false;
            }
            entries.erase(it);
            return true;
        },
        error);
    if (ok)
        qInfo().noquote() << "The remote access token" << name << "was revoked";
    return ok;
}
