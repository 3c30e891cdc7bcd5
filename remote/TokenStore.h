// The remote interface's access tokens: several, each named and with a role, kept as SHA-256
// hashes in a file only its owner may read or write. A token's text is shown once, when it is
// made, and never again: not stored, not logged, not sent to any page.
#pragma once

#include "controller/Caller.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <sys/types.h>
#include <vector>

// GUI thread (the server's), or the command line's own process. Several processes may change
// the one file: each change is a read, change and atomic write under a lock on the file's
// folder, and a reader sees that the file moved (refresh) and reads it again.
class TokenStore {
public:
    struct Entry {
        QString name;
        Caller::Role role = Caller::Role::View;
        QByteArray hash;  // SHA-256 of the token's text, as hex
    };

    // `legacyPath`: the single token of earlier versions. When the store has no tokens yet, the
    // token in it becomes the administrator token "admin" (so clients that hold it keep working)
    // and the file, which holds it in the clear, is removed.
    TokenStore() = default;
    explicit TokenStore(QString path, QString legacyPath = {});

    // Reads the file (none is an empty store). False with *error set when it is not a token
    // store, is another user's, or others may write it; then no token is taken.
    bool open(QString* error);
    // Reads the file again when it changed since it was last read (made, revoked by another
    // process); true when the tokens changed.
    bool refresh();

    // The caller a token stands for, its name as the user; none when it is none of them. In time
    // that does not depend on which token, or which byte, differs.
    std::optional<Caller> find(QByteArrayView token) const;
    // Whether a token of this name with this hash is still there (a client holding it keeps on).
    bool holds(const QString& name, const QByteArray& hash) const;
    std::optional<Entry> entryOf(QByteArrayView token) const;

    // A new token of that name and role; its text, or empty with *error set (a name in use, not
    // a name, the file not written).
    QByteArray make(const QString& name, Caller::Role role, QString* error);
    // False with *error set when there is no token of that name or the file cannot be written.
    bool revoke(const QString& name, QString* error);
    const std::vector<Entry>& entries() const { return entries_; }

    static QString nameProblem(const QString& name);
    static std::optional<Caller::Role> roleOf(const QString& text);
    static QByteArray hashOf(QByteArrayView token);

    static constexpr int kMaxNameLength = 40;
    static constexpr int kMaxTokens = 256;
    static constexpr int kTokenBytes = 16;

private:
    struct Stamp {
        bool exists = false;
        ino_t inode = 0;
        long long mtimeNs = 0;
        long long size = 0;
        bool operator==(const Stamp& o) const
        {
            return exists == o.exists && inode == o.inode && mtimeNs == o.mtimeNs && size == o.size;
        }
    };
    // Reads the file as it is; false with *error set when it cannot be taken.
    bool read(std::vector<Entry>& into, Stamp& stamp, QString* error) const;
    bool write(const std::vector<Entry>& entries, QString* error);
    bool migrateLegacy(QString* error);
    // A read, change and write under the folder's lock.
    template <typename Change>
    bool change(Change&& apply, QString* error);

    QString path_;
    QString legacyPath_;
    std::vector<Entry> entries_;
    Stamp stamp_;
    bool opened_ = false;
};
