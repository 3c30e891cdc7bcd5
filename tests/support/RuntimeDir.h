// A private registry and data folder for one test: VELTRANE_NDI_REGISTRY and XDG_DATA_HOME point into
// a fresh folder while it lives.
#pragma once

#include <string>

class RuntimeDir {
public:
    RuntimeDir();
    ~RuntimeDir();
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
    bool hadPrevious_ = false;
    std::string previousData_;
    bool hadPreviousData_ = false;
};

// The full name a sender called name gets on this machine.
std::string localSourceName(const std::string& name);
