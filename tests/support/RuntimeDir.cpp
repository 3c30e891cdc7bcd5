// A private registry and data folder for one test.
#include "support/RuntimeDir.h"

#include "NdiLib.h"
#include "runtime/SenderInstance.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

// Gives a test its own folder and points the NDI registry and data home variables at it, until the
// destructor restores both and deletes the folder. The environment belongs to the whole process,
// so nested objects must end in reverse order.
RuntimeDir::RuntimeDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/veltrane-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the six X's in place, so it needs a writable, terminated buffer.
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp");
    path_ = buffer.data();
    if (const char* old = std::getenv("VELTRANE_NDI_REGISTRY")) {
        // The flag tells a variable set to empty from one not set, which must be unset again.
        hadPrevious_ = true;
        previous_ = old;
    }
    setenv("VELTRANE_NDI_REGISTRY", path_.c_str(), 1);
    // The engine keeps its mapping file in the user's data folder: a test has its own.
    if (const char* old = std::getenv("XDG_DATA_HOME")) {
        hadPreviousData_ = true;
        previousData_ = old;
    }
    setenv("XDG_DATA_HOME", (path_ + "/data").c_str(), 1);
}

RuntimeDir::~RuntimeDir()
{
    if (hadPrevious_)
        setenv("VELTRANE_NDI_REGISTRY", previous_.c_str(), 1);
    else
        unsetenv("VELTRANE_NDI_REGISTRY");
    if (hadPreviousData_)
        setenv("XDG_DATA_HOME", previousData_.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    // With an error code, a failed removal doesn't throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string localSourceName(const std::string& name)
{
    return ndirt::fullSourceName(name);
}

std::vector<std::string> networkNames()
{
    NDIlib_find_instance_t finder = NDIlib_find_create_v3(nullptr);
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources_v2(finder, &count);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i)
        names.emplace_back(sources[i].p_ndi_name);
    // The finder owns the source array, so names are copied before it goes.
    NDIlib_find_destroy(finder);
    return names;
}
