// Standard error of this process, captured in a temporary file while the object lives (for the
// lines the engine writes straight to it, such as the block clock's overrun lines).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

class CapturedStderr {
public:
    CapturedStderr()
    {
        std::fflush(stderr);
        saved_ = dup(2);
        std::FILE* file = std::tmpfile();
        if (saved_ < 0 || !file)
            throw std::runtime_error("cannot capture standard error");
        fd_ = dup(fileno(file));
        std::fclose(file);
        dup2(fd_, 2);
    }
    ~CapturedStderr()
    {
        restore();
        close(fd_);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // Ends the capture and returns everything written during it.
    std::string text()
    {
        restore();
        std::string out;
        char buffer[4096];
        lseek(fd_, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
            out.append(buffer, size_t(n));
        return out;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }

    int saved_ = -1;
    int fd_ = -1;
};
