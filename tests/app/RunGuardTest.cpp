// The single-instance guard, within one process and across processes (forked), each test with a
// temporary folder of its own (where the guard's key files live).
#include "RunGuard.h"

#include <gtest/gtest.h>

#include <QSharedMemory>
#include <QString>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

const QString kKey = QStringLiteral("VeltraneRouting");

class RunGuardTest : public ::testing::Test {
protected:
    RunGuardTest()
    {
        char pattern[] = "/tmp/runguard-XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir)
            folder_ = dir;
        if (const char* previous = std::getenv("TMPDIR")) {
            previous_ = previous;
            hadPrevious_ = true;
        }
        ::setenv("TMPDIR", folder_.c_str(), 1);
    }
    ~RunGuardTest() override
    {
        removeGuardObjects();
        if (hadPrevious_)
            ::setenv("TMPDIR", previous_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    // The guard's semaphore and segment are named by key files in the folder; a holder killed
    // with SIGKILL leaves them in the system. Every process of the test has ended here.
    void removeGuardObjects()
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("qipc_", 0) != 0)
                continue;
            const key_t key = ::ftok(entry.path().c_str(), 'Q');
            if (key == -1)
                continue;
            const int semaphore = ::semget(key, 0, 0);
            if (semaphore != -1)
                ::semctl(semaphore, 0, IPC_RMID);
            const int segment = ::shmget(key, 0, 0);
            struct shmid_ds status {};
            if (segment != -1 && ::shmctl(segment, IPC_STAT, &status) == 0 && status.shm_nattch == 0)
                ::shmctl(segment, IPC_RMID, nullptr);
        }
    }

    std::string folder_;
    std::string previous_;
    bool hadPrevious_ = false;
};

bool isLowerHex(const QString& text)
{
    for (const QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

// Reads one byte, or 0 when the writer closed without writing.
char readByte(int fd)
{
    char byte = 0;
    return ::read(fd, &byte, 1) == 1 ? byte : 0;
}

int waitFor(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST_F(RunGuardTest, TheDerivedKeysAreFortyLowercaseHexCharactersAndDiffer)
{
    RunGuard guard(kKey);
    for (const QString& key : {guard.memLockKey(), guard.sharedmemKey()}) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_EQ(key.size(), 40);
        EXPECT_TRUE(isLowerHex(key));
    }
    EXPECT_NE(guard.memLockKey(), guard.sharedmemKey());
    // The same text gives the same keys in every instance; another text gives others.
    RunGuard again(kKey);
    EXPECT_EQ(again.sharedmemKey(), guard.sharedmemKey());
    RunGuard other(QStringLiteral("AnotherProgram1"));
    EXPECT_NE(other.sharedmemKey(), guard.sharedmemKey());
}

namespace {

// How a holder stops holding: in this process, or as a process of its own that ends.
enum class End { Released, Destroyed, Exited, Killed };

// A holder in a process of its own: it claims, writes the segment's key and whether it claimed,
// and ends as asked once the parent closes `go` (exits without destructors, or is killed).
class HolderProcess {
public:
    explicit HolderProcess(End end)
    {
        int report[2];
        int go[2];
        if (::pipe(report) != 0 || ::pipe(go) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(go[1]);
            RunGuard guard(kKey);
            std::string text = guard.sharedmemKey().toStdString();
            text += guard.claimInstance() ? '1' : '0';
            [[maybe_unused]] const ssize_t written = ::write(report[1], text.data(), text.size());
            ::close(report[1]);
            readByte(go[0]);
            if (end == End::Killed)
                ::raise(SIGKILL);
            ::_exit(0);  // no destructor runs
        }
        ::close(report[1]);
        ::close(go[0]);
        go_ = go[1];
        for (char byte = readByte(report[0]); byte != 0; byte = readByte(report[0]))
            report_ += byte;
        ::close(report[0]);
    }
    // The segment's key, once the holder claimed; empty when it did not.
    std::string claimedKey() const
    {
        return report_.size() == 41 && report_.back() == '1' ? report_.substr(0, 40) : std::string();
    }
    // Lets it end; its wait status.
    int end()
    {
        ::close(go_);
        return waitFor(pid_);
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    std::string report_;
};

}  // namespace

TEST_F(RunGuardTest, WhileOneHoldsNoOtherCanAndHoweverItStoppedTheNextClaims)
{
    const struct {
        const char* what;
        End end;
    } cases[] = {
        {"released", End::Released},
        {"destroyed", End::Destroyed},
        {"its process exited without tearing down", End::Exited},
        {"its process was killed with SIGKILL", End::Killed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<RunGuard> holder;
        std::optional<HolderProcess> process;
        std::string key;
        if (c.end == End::Released || c.end == End::Destroyed) {
            holder.emplace(kKey);
            ASSERT_TRUE(holder->claimInstance());
            EXPECT_FALSE(holder->detectRunningInstance()) << "its own hold is not another instance";
        } else {
            process.emplace(c.end);
            key = process->claimedKey();
            ASSERT_FALSE(key.empty()) << "the holder did not claim";
        }
        {
            RunGuard other(kKey);
            EXPECT_TRUE(other.detectRunningInstance());
            EXPECT_FALSE(other.claimInstance());
            EXPECT_TRUE(other.detectRunningInstance()) << "a failed claim leaves the holder alone";
        }

        if (c.end == End::Released)
            holder->release();
        if (c.end == End::Destroyed)
            holder.reset();
        if (process) {
            const int status = process->end();
            if (c.end == End::Killed)
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            else
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            // The segment outlived its holder: it cannot be created again as it stands.
            QSharedMemory stale(QString::fromStdString(key));
            EXPECT_FALSE(stale.create(8));
            EXPECT_EQ(stale.error(), QSharedMemory::AlreadyExists);
        }
        // A new guard finds nobody running (clearing what a holder left) and holds from then on.
        RunGuard next(kKey);
        EXPECT_FALSE(next.detectRunningInstance());
        EXPECT_TRUE(next.claimInstance());
    }
}

TEST_F(RunGuardTest, OfProcessesClaimingAtTheSameMomentExactlyOneHolds)
{
    constexpr int kProcesses = 6;
    int start[2];
    int results[2];
    int finish[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(finish), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(start[1]);
            ::close(results[0]);
            ::close(finish[1]);
            readByte(start[0]);  // all go when the parent closes the pipe
            RunGuard guard(kKey);
            const char claimed = guard.claimInstance() ? '1' : '0';
            [[maybe_unused]] const ssize_t written = ::write(results[1], &claimed, 1);
            readByte(finish[0]);  // hold until every claim is counted
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(results[1]);
    ::close(finish[0]);
    ::close(start[1]);

    int holders = 0;
    for (int i = 0; i < kProcesses; ++i)
        holders += readByte(results[0]) == '1' ? 1 : 0;
    ::close(finish[1]);
    ::close(results[0]);
    for (const pid_t child : children)
        EXPECT_EQ(waitFor(child), 0);
    EXPECT_EQ(holders, 1);

    // Every holder ended normally: the next one runs.
    RunGuard next(kKey);
    EXPECT_TRUE(next.claimInstance());
}
