// A tool of the project run as a separate process by a test, its standard output collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TestProcess {
public:
    enum class Collect { StandardOutput, OutputAndErrors };

    // Starts build/bin/<tool> with the arguments; the environment is the test's own. With
    // OutputAndErrors, standard error is collected into the same text.
    TestProcess(const std::string& tool, const std::vector<std::string>& args,
                Collect collect = Collect::StandardOutput);
    ~TestProcess();  // kills the process if it still runs
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig);
    // The exit code, 128 + signal when killed, or -1 when it did not end within the time-out.
    int wait(std::chrono::milliseconds timeout);
    // What was collected so far (all of it once wait returned an exit code).
    std::string output();

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool exited_ = false;
    int outFd_ = -1;
    std::mutex mutex_;
    std::string output_;
    std::thread reader_;
};
