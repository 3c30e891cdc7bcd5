// The remote interface's tokens: named, with roles, kept as hashes, in a file only its owner may
// change; the old single token taken over as the administrator's.
#include "TokenStore.h"
#include "support/RuntimeDir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QString>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Runs TokenStore against real files in a RuntimeDir, where a test can also read, spoil or
// re-permission what the store wrote. The first test takes over a token file in the clear, the
// second lets two stores on one path see each other's changes through refresh, and the third opens
// spoiled files and expects empty stores. The helper here returns a file's whole text, used to
// search the stored file for a token and to keep a good copy for rewriting.
std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(TokenStore, TheOldTokenBecomesTheAdministratorsAndOnlyItsHashIsKept)
{
    RuntimeDir dir;
    const std::string legacy = dir.path() + "/remote-token";
    const std::string stored = dir.path() + "/remote-tokens";
    const QByteArray old = "0123456789abcdef0123456789abcdef";
    // The file holds 33 bytes, the 32 of the token and a newline; the lookup below uses the 32
    // alone, so the newline must not count as part of the token.
    std::ofstream(legacy) << old.toStdString() << "\n";
    fs::permissions(legacy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    TokenStore store(QString::fromStdString(stored), QString::fromStdString(legacy));
    QString error;
    ASSERT_TRUE(store.open(&error)) << error.toStdString();
    const std::optional<Caller> caller = store.find(old);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->user, "admin");
    EXPECT_EQ(caller->role, Caller::Role::Admin);
    EXPECT_FALSE(fs::exists(legacy)) << "the token in the clear is gone";
    EXPECT_EQ(readAll(stored).find(old.toStdString()), std::string::npos);
    EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Differs from the real token in its last character only, f against e, so a near match must
    // fail as the empty token does.
    EXPECT_FALSE(store.find("0123456789abcdef0123456789abcdee"));
    EXPECT_FALSE(store.find(""));

    // A second open takes nothing more from an old file that came back.
    std::ofstream(legacy) << "fedcba9876543210fedcba9876543210\n";
    fs::permissions(legacy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    TokenStore again(QString::fromStdString(stored), QString::fromStdString(legacy));
    ASSERT_TRUE(again.open(&error));
    // The one entry is the administrator's from the first open.
    EXPECT_EQ(again.entries().size(), 1u);
    EXPECT_FALSE(again.find("fedcba9876543210fedcba9876543210"));
}

// Two stores on one path stand in for the two processes: each keeps its own view of the file, and
// the service's changes only when it calls refresh.
TEST(TokenStore, MadeAndRevokedByOneProcessTheOtherSeesItAtItsNextRefresh)
{
    RuntimeDir dir;
    // RuntimeDir makes no config folder, so the first open meets neither file nor folder and must
    // still succeed, with no entries.
    const QString path = QString::fromStdString(dir.path() + "/config/remote-tokens");
    TokenStore service(path);
    ASSERT_TRUE(service.open(nullptr));
    EXPECT_TRUE(service.entries().empty());
    EXPECT_FALSE(service.refresh());

    TokenStore commandLine(path);
    ASSERT_TRUE(commandLine.open(nullptr));
    const QByteArray wall = commandLine.make("wall", Caller::Role::View, nullptr);
    const QByteArray desk = commandLine.make("desk", Caller::Role::Operate, nullptr);
    ASSERT_EQ(wall.size(), 32);
    ASSERT_NE(wall, desk);
    QString error;
    // A name can be held once, whatever the role asked for; failure shows as an empty token, with
    // the reason in error.
    EXPECT_TRUE(commandLine.make("wall", Caller::Role::Admin, &error).isEmpty());
    EXPECT_TRUE(error.contains("already")) << error.toStdString();
    // The last name is forty digits and an x, 41 characters; the others are empty or hold a slash,
    // a space or a tab.
    for (const char* bad : {"", "a/b", "../x", "two words", "tab\t", "0123456789012345678901234567890123456789x"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(commandLine.make(QString::fromUtf8(bad), Caller::Role::View, &error).isEmpty());
    }

    EXPECT_TRUE(service.refresh());
    ASSERT_TRUE(service.find(wall));
    EXPECT_EQ(service.find(wall)->role, Caller::Role::View);
    EXPECT_EQ(service.find(desk)->user, "desk");
    // Taken before the revocation, as the name and hash are still needed afterwards to ask whether
    // the entry is held.
    const std::optional<TokenStore::Entry> held = service.entryOf(desk);
    ASSERT_TRUE(held);
    ASSERT_TRUE(commandLine.revoke("desk", nullptr));
    EXPECT_FALSE(commandLine.revoke("desk", &error));
    EXPECT_TRUE(service.refresh());
    EXPECT_FALSE(service.find(desk));
    EXPECT_FALSE(service.holds(held->name, held->hash));
    EXPECT_TRUE(service.find(wall));
}

TEST(TokenStore, AFileThatIsNoStoreOrThatOthersMayWriteAdmitsNoOne)
{
    RuntimeDir dir;
    const std::string path = dir.path() + "/remote-tokens";
    const QString qpath = QString::fromStdString(path);
    {
        TokenStore store(qpath);
        ASSERT_TRUE(store.open(nullptr));
        // Gives the good file exactly one entry, the count the accepted case expects later.
        ASSERT_FALSE(store.make("admin", Caller::Role::Admin, nullptr).isEmpty());
    }
    const std::string good = readAll(path);
    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* says;  // empty: still taken
    };
    // Each spoil step runs on a fresh good file with mode 0600, so adding group write, for
    // example, gives 0620.
    const Case cases[] = {
        {"writable by the group", [&] { fs::permissions(path, fs::perms::group_write, fs::perm_options::add); },
         "others may write"},
        {"not JSON", [&] { std::ofstream(path) << "0123456789abcdef0123456789abcdef\n"; }, "does not hold tokens"},
        {"a folder", [&] { fs::remove(path); fs::create_directory(path); }, "not a regular file"},
        {"a link", [&] { fs::remove(path); std::ofstream(path + ".real") << good; fs::create_symlink(path + ".real", path); },
         "symbolic link"},
        {"readable by others: taken, and made the owner's alone",
         [&] { fs::permissions(path, fs::perms::others_read, fs::perm_options::add); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before may have left a folder or a link here; writing without removing it would
        // fail on the folder or go through the link to its target.
        fs::remove_all(path);
        std::ofstream(path) << good;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        c.spoil();
        TokenStore store(qpath);
        QString error;
        const bool opened = store.open(&error);
        if (*c.says == '\0') {
            EXPECT_TRUE(opened) << error.toStdString();
            EXPECT_EQ(store.entries().size(), 1u);
            // The file went in as 0604, so opening it must itself have dropped the others' read
            // bit.
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
            continue;
        }
        EXPECT_FALSE(opened);
        EXPECT_TRUE(store.entries().empty());
        EXPECT_TRUE(error.contains(QLatin1String(c.says))) << error.toStdString();
        // A change is refused rather than written over what could not be read.
        EXPECT_TRUE(store.make("other", Caller::Role::Admin, nullptr).isEmpty());
    }
}
