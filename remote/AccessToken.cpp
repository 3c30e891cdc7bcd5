// The remote interface's access token: 128 random bits as hex text, kept in a file only its
// owner may read.
#include "AccessToken.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Two hex digits per byte: 16 bytes make 32 characters, the one length isToken accepts.
constexpr int kHexLength = AccessToken::kBytes * 2;

// Reads errno, so it is called straight after the call that failed, before a close or unlink can
// overwrite the cause.
QString systemError(const char* what)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// Uppercase digits are refused: toHex writes lowercase, and matches compares byte for byte.
bool isToken(const QByteArray& text)
{
    if (text.size() != kHexLength)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Written beside the file and renamed over it: mkstemp makes the file 0600 before a byte is in
// it, so the token is never readable by others, not even while it is being written.
bool writeToken(const QByteArray& path, const QByteArray& token, QString* error)
{
    // The suffix keeps the temporary file in the same folder, hence on the same file system, which
    // rename needs. mkostemp fills in the X's in place, so temp then holds the real name for
    // rename and unlink.
    QByteArray temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = systemError("cannot make the token file");
        return false;
    }
    const QByteArray line = token + '\n';
    // A short write counts as a failure. The data is synced before the rename, so that after a
    // crash the final name does not stand for a file whose content never reached the disk.
    bool ok = ::write(fd, line.constData(), size_t(line.size())) == line.size() && ::fsync(fd) == 0;
    if (!ok)
        *error = systemError("cannot write the token file");
    ::close(fd);
    if (ok && ::rename(temp.constData(), path.constData()) != 0) {
        *error = systemError("cannot put the token file in place");
        ok = false;
    }
    // On failure only the temporary file goes; whatever stood at path before is untouched.
    if (!ok)
        ::unlink(temp.constData());
    return ok;
}

}  // namespace

AccessToken AccessToken::loadOrCreate(const QString& path, QString* error)
{
    return fromFile(path, error, true);
}

AccessToken AccessToken::readOnly(const QString& path, QString* error)
{
    return fromFile(path, error, false);
}

// Checks an existing file first and makes a token only if mayWrite allows it. The result stays
// empty on each failure path, because text_ is set only once a token has been read or is in place
// on disk.
AccessToken AccessToken::fromFile(const QString& path, QString* error, bool mayWrite)
{
    QString ignored;
    // A caller may pass null; the messages then go to a local string, so the code below can write
    // to *error without testing it.
    if (!error)
        error = &ignored;
    const QByteArray file = QFile::encodeName(path);
    AccessToken token;

    // Opened before it is looked at, so that what is checked is what is read.
    const int fd = ::open(file.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    bool replace = false;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, so that the regular file
    // check below gets to refuse it.
    if (fd >= 0) {
        struct stat st {};
        // Room for 32 digits and some white space around them. A longer run of digits is cut at 64
        // and still fails the length check.
        QByteArray text(64, '\0');
        ssize_t got = -1;
        if (::fstat(fd, &st) != 0) {
            *error = systemError("cannot look at the token file");
        } else if (!S_ISREG(st.st_mode)) {
            *error = QStringLiteral("the token file is not a regular file");
        } else if (st.st_uid != ::geteuid()) {
            *error = QStringLiteral("the token file belongs to another user");
        } else {
            got = ::read(fd, text.data(), size_t(text.size()));
            if (got < 0)
                *error = systemError("cannot read the token file");
        }
        ::close(fd);
        // Still -1 if a check failed or the read did, so this one test, after the descriptor is
        // closed, covers all those cases.
        if (got < 0)
            return token;
        text.truncate(got);
        text = text.trimmed();
        if (!isToken(text)) {
            *error = QStringLiteral("the token file does not hold a token");
            return token;
        }
        // The mask keeps the group and other bits: 0600 gives 0 and the token is taken, 0640 gives
        // 040 and it is not taken as it stands.
        if ((st.st_mode & 077) == 0) {
            token.text_ = text;
            return token;
        }
        if (!mayWrite) {
            qWarning().noquote() << "The remote access token file" << path
                                 << "could be read by others: the next start gives a new token";
            token.text_ = text;
            return token;
        }
        qWarning().noquote() << "The remote access token file" << path
                             << "could be read by others: it gets a new token";
        replace = true;
    } else if (errno == ENOENT && !mayWrite) {
        *error = QStringLiteral("there is no token yet: the first start makes one");
        return token;
    } else if (errno == ELOOP) {
        *error = QStringLiteral("the token file is a symbolic link");
        return token;
    } else if (errno != ENOENT) {
        *error = systemError("cannot open the token file");
        return token;
    }

    // Reached in two cases, both with mayWrite true: there was no file, or the one there was open
    // to others.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot make the token file's folder");
        return token;
    }
    // Four words of 32 bits are the 16 bytes, filled from the operating system's generator rather
    // than a seeded one.
    std::array<quint32, kBytes / sizeof(quint32)> words {};
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    const QByteArray text =
        QByteArray(reinterpret_cast<const char*>(words.data()), qsizetype(sizeof(words))).toHex();
    if (!writeToken(file, text, error))
        return token;
    if (!replace)
        qInfo().noquote() << "A remote access token was made in" << path;
    token.text_ = text;
    return token;
}

bool AccessToken::matches(QByteArrayView candidate) const
{
    // Without this an empty candidate would match an empty token: the sizes agree, the loop does
    // not run and differ stays 0.
    if (text_.isEmpty())
        return false;
    // Every byte of the token is looked at whatever the candidate holds; only its length shows.
    unsigned char differ = candidate.size() == text_.size() ? 0 : 1;
    // Runs over the token's length. A short candidate is padded with zero bytes; the surplus of a
    // long one is not read, but its size has already set differ to 1.
    for (qsizetype i = 0; i < text_.size(); ++i) {
        const char c = i < candidate.size() ? candidate[i] : '\0';
        // Differences are gathered with OR, so a later equal byte cannot clear an earlier
        // mismatch: 'a' against 'b' leaves 3 for good.
        differ |= static_cast<unsigned char>(c ^ text_[i]);
    }
    return differ == 0;
}
