// The remote interface's access token: 128 random bits as hex text, kept in a file only its
// owner may read.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// GUI thread (made once at the start, then only read).
class AccessToken {
public:
    // Reads the token at path, or makes one there (with mode 0600 from the first byte) when
    // there is none. A file that others may read or write holds a token that may have leaked: a
    // new token replaces it, with mode 0600. A file that is not a token (not a regular file, a
    // link, other text) is left alone and refused. Empty token and *error set on failure.
    static AccessToken loadOrCreate(const QString& path, QString* error);
    // Reads the token at path and changes nothing: for a reader beside a running service, whose
    // token must stay the one it took (a file that others may read is read with a warning).
    static AccessToken readOnly(const QString& path, QString* error);

    bool isValid() const { return !text_.isEmpty(); }
    // The token's text (32 lowercase hex digits).
    const QByteArray& text() const { return text_; }
    // In time that does not depend on where candidate first differs.
    bool matches(QByteArrayView candidate) const;

    static constexpr int kBytes = 16;

private:
    static AccessToken fromFile(const QString& path, QString* error, bool mayWrite);
    QByteArray text_;
};
