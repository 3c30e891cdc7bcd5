// A private registry and data folder for one test: VELTRANE_NDI_REGISTRY and XDG_DATA_HOME point into
// a fresh folder while it lives.
#pragma once

#include <string>
#include <vector>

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

// The names of every sender announced in the registry now. A finder reads the registry as it is
// made, so nothing is waited for.
std::vector<std::string> networkNames();
