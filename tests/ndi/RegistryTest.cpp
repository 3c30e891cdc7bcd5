// The registry under hostile conditions: where it lives without a runtime directory, folders it
// must refuse, a folder swapped under it, announcements planted by another user.
#include "runtime/Registry.h"
#include "support/CapturedStderr.h"
#include "support/RuntimeDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// Exercises ndirt::Registry on the real file system: which folder open() picks or refuses, and how
// claim(), connectTo() and liveNames() behave once the folder or an announcement has been tampered
// with. The fixture finds the environment variable that leads to its folder by value, and
// ScopedEnv changes the environment before open() reads it. What open() prints to stderr is
// captured and checked along with its result. Checks that need a file or folder of another user
// run only as root.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The variable through which RuntimeDir points the runtime at its folder, whatever it is called.
std::string registryVariable(const RuntimeDir& dir)
{
    // Compares whole values: an entry NAME=/tmp/x yields NAME when the folder is /tmp/x. The
    // RuntimeDir must still be in effect; an empty result means no entry matched, which SetUp()
    // turns into a failure.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos && text.substr(equals + 1) == dir.path())
            return text.substr(0, equals);
    }
    return {};
}

// Sets or unsets one variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name))
    {
        // Copied before the change, since the pointer from getenv may not survive setenv. No value
        // means the variable was unset, which differs from set but empty.
        if (const char* old = std::getenv(name_.c_str()))
            previous_ = old;
        if (value)
            setenv(name_.c_str(), value->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ~ScopedEnv()
    {
        if (previous_)
            setenv(name_.c_str(), previous_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    // A copy would restore the variable a second time, at the wrong moment.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class Registry : public ::testing::Test {
protected:
    RuntimeDir dir;
    // Has to stay declared after dir, whose path it looks up while the fixture is being built.
    const std::string variable = registryVariable(dir);
    void SetUp() override { ASSERT_FALSE(variable.empty()) << "RuntimeDir sets no variable"; }
};

}  // namespace

TEST_F(Registry, WithoutARuntimeDirectoryItIsAPrivateFolderInTheUsersStateFolderAndIsNamedOnce)
{
    struct Case {
        const char* name;
        std::optional<std::string> stateHome;  // relative to the test's folder
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"XDG_STATE_HOME set", std::string("/state"), "/state/veltrane-ndi"},
        {"only a home folder", std::nullopt, "/home/.local/state/veltrane-ndi"},
    };
    ScopedEnv noRegistry(variable, std::nullopt);
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    // Both fallbacks now end inside the test's folder, so the user's own state folder is not
    // touched.
    ScopedEnv home("HOME", dir.path() + "/home");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // HOME stays set in both cases, so the first one also shows that XDG_STATE_HOME wins over
        // it. The old value returns at the end of each round.
        ScopedEnv state("XDG_STATE_HOME",
                        c.stateHome ? std::optional<std::string>(dir.path() + *c.stateHome) : std::nullopt);
        const std::string expected = dir.path() + c.expected;
        CapturedStderr err;
        auto first = ndirt::Registry::open();
        // Opened twice under one capture: the line naming the folder must appear once, not once
        // per call.
        auto second = ndirt::Registry::open();
        const std::string said = err.text();
        ASSERT_TRUE(first && second) << said;
        EXPECT_EQ(first->path(), expected);
        struct stat st {};
        ASSERT_EQ(stat(expected.c_str(), &st), 0);
        // The test does not create this folder itself, so the mode is the one open() gave it.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(occurrences(said, "NDI registry: " + expected + "\n"), 1u) << said;
    }
}

TEST_F(Registry, AFolderOfAnotherUserOrOpenToOthersIsRefusedWithALineThatNamesItAndSaysWhy)
{
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;
        const char* why;
    };
    // One execute bit for others, 0701, is enough to be refused. The last case has the private
    // mode 0700, which leaves the owner as the only reason.
    const std::vector<Case> cases = {
        {"readable by all", 0755, false, "is open to other users (mode 0755"},
        {"open to the group", 0770, false, "is open to other users (mode 0770"},
        {"enterable by others", 0701, false, "is open to other users (mode 0701"},
        {"another user's", 0700, true, "belongs to another user (uid 65534)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case its own folder, so each refusal is a line of its own.
        RuntimeDir own;
        // Confirms that the new folder took over the same variable, so open() below looks at this
        // one and not at the fixture's.
        ASSERT_EQ(registryVariable(own), variable);
        if (c.otherOwner) {
            if (geteuid() != 0) {
                std::printf("skipped %s: needs root to give the folder away\n", c.name);
                continue;
            }
            ASSERT_EQ(chown(own.path().c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chmod(own.path().c_str(), c.mode), 0);
        CapturedStderr err;
        EXPECT_EQ(ndirt::Registry::open(), nullptr);
        const std::string said = err.text();
        EXPECT_NE(said.find("the registry " + own.path() + " " + c.why), std::string::npos) << said;
        EXPECT_NE(said.find("NDI is off"), std::string::npos) << said;
        // A refused folder must not also be announced as the one in use.
        EXPECT_EQ(said.find("NDI registry:"), std::string::npos) << said;
        // Refused, not quietly taken over.
        struct stat st {};
        ASSERT_EQ(stat(own.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        // Hands the folder back before own is destroyed; where the owner never changed, it stays
        // as it was.
        EXPECT_EQ(chown(own.path().c_str(), geteuid(), getegid()), 0);
    }
}

TEST_F(Registry, AFolderSwappedUnderneathRedirectsNeitherListeningNorConnecting)
{
    auto registry = ndirt::Registry::open();
    ASSERT_TRUE(registry);
    auto before = registry->claim("HOST (Before)");
    ASSERT_TRUE(before);

    const std::string moved = dir.path() + ".moved";
    // A rename keeps the directory itself, so a descriptor opened on it still leads there, while
    // the old path now leads to the impostor.
    ASSERT_EQ(rename(dir.path().c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(dir.path().c_str(), 0700), 0);  // the impostor, at the old path

    // One claim predates the swap and one follows it, so both an existing and a new socket are
    // tried.
    auto after = registry->claim("HOST (After)");
    ASSERT_TRUE(after);
    for (const char* name : {"HOST (Before)", "HOST (After)"}) {
        SCOPED_TRACE(name);
        const std::string sock = ndirt::registryStem(name) + ".sock";
        EXPECT_TRUE(fs::exists(moved + "/" + sock));
        EXPECT_FALSE(fs::exists(dir.path() + "/" + sock));
        // The caller owns the returned descriptor and has to close it.
        const int fd = registry->connectTo(name);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // Claims and registry go before the folder they use. It was moved next to dir.path(), not into
    // it, so the test removes it itself.
    before.reset();
    after.reset();
    registry.reset();
    fs::remove_all(moved);
}

TEST_F(Registry, AnAnnouncementPlantedByAnotherUserNeitherSpoofsNorBlocksAName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file of another user";
    auto registry = ndirt::Registry::open();
    ASSERT_TRUE(registry);
    const std::string name = "HOST (Planted)";
    const std::string ann = dir.path() + "/" + ndirt::registryStem(name) + ".ann";
    // A complete announcement, locked as a live sender's is, but another user's file.
    {
        std::ofstream(ann) << "VNDI-ANN 1\n" << name;
    }
    ASSERT_EQ(chown(ann.c_str(), 65534, 65534), 0);
    const int planted = open(ann.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(planted, 0);
    // Zeroed start and length cover the whole file, and F_OFD_SETLK requires l_pid to be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // An open file description lock conflicts with other descriptors even within one process,
    // where a classic fcntl lock would not, so the registry in this same process meets it as a
    // foreign one.
    ASSERT_EQ(fcntl(planted, F_OFD_SETLK, &lock), 0);

    EXPECT_EQ(registry->liveNames(), std::vector<std::string> {});
    EXPECT_EQ(registry->connectTo(name), -1);
    auto claim = registry->claim(name);
    ASSERT_TRUE(claim);
    EXPECT_EQ(registry->liveNames(), std::vector<std::string> {name});
    struct stat st {};
    ASSERT_EQ(stat(ann.c_str(), &st), 0);
    // The same path now holds a file of this user: the claim took the name although the planted
    // file was still locked.
    EXPECT_EQ(st.st_uid, geteuid());
    const int fd = registry->connectTo(name);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    // Closing drops the lock, so the descriptor stays open until every check is done.
    close(planted);
}
