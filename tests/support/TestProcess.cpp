// A tool of the project run as a separate process by a test, its standard output collected.
#include "support/TestProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

// Starts a program with posix_spawn, its standard output joined to a pipe, and lets a reader
// thread drain that pipe into a string while the test goes on. The thread and output share the
// string under a mutex. wait polls for the exit and then joins the reader, so the text is complete
// by the time it returns an exit code. The destructor kills and reaps a process that was not seen
// to end.
extern char** environ;

TestProcess::TestProcess(const std::string& tool, const std::vector<std::string>& args,
                         Collect collect)
{
    const std::string path = std::string(VELTRANE_BIN_DIR) + "/" + tool;
    std::vector<std::string> argv {path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);

    int fds[2];
    // Both ends close in the child on exec; the copies that dup2 makes there do not carry the flag
    // and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (collect == Collect::OutputAndErrors)
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, read would not report the end of the pipe and joining
    // the reader would hang.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + path);
    }
    outFd_ = fds[0];
    reader_ = std::thread([this] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(outFd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            // The lock covers the append but not the blocking read, so output need not wait for
            // the process to write.
            std::lock_guard<std::mutex> lock(mutex_);
            output_.append(buffer, size_t(n));
        }
    });
}

TestProcess::~TestProcess()
{
    if (!exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    if (reader_.joinable())
        reader_.join();
    close(outFd_);
}

void TestProcess::signal(int sig)
{
    // Once reaped, the process number may belong to another process.
    if (!exited_)
        kill(pid_, sig);
}

int TestProcess::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
        const pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reader_.joinable())
        reader_.join();  // the pipe ends with the process
    if (WIFEXITED(status_))
        return WEXITSTATUS(status_);
    // A process ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status_))
        return 128 + WTERMSIG(status_);
    return -1;
}

std::string TestProcess::output()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}
