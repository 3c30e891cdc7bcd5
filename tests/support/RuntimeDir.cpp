// A private registry for one test: NDI_RUNTIME_DIR points at a fresh folder while it lives.
#include "support/RuntimeDir.h"

#include "runtime/SenderInstance.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

RuntimeDir::RuntimeDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/veltrane-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp");
    path_ = buffer.data();
    if (const char* old = std::getenv("NDI_RUNTIME_DIR")) {
        hadPrevious_ = true;
        previous_ = old;
    }
    setenv("NDI_RUNTIME_DIR", path_.c_str(), 1);
}

RuntimeDir::~RuntimeDir()
{
    if (hadPrevious_)
        setenv("NDI_RUNTIME_DIR", previous_.c_str(), 1);
    else
        unsetenv("NDI_RUNTIME_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string localSourceName(const std::string& name)
{
    return ndirt::fullSourceName(name);
}
