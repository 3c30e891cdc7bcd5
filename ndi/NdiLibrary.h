// The NDI library loader: finds the library at run time, checks it and keeps the one in use.
//
// The vendor's runtime is what reaches real NDI networks; the project's own runtime
// (libveltrane-ndi.so, beside the executables) is the fallback, and is loaded the same way.
//
// Threads: load() on the main thread, once, before any NDI call. functions() and current() from
// any thread; the library in use never changes once chosen and is never unloaded.
#pragma once

#include "NdiFunctions.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class NdiLibrary {
public:
    enum class Level { Info, Warning, Error };
    using Log = std::function<void(Level, const std::string&)>;

    // What the search reads: the command line and the environment, and where the executable is.
    struct Search {
        std::string forcedPath;    // --ndi-library, else VELTRANE_NDI_LIBRARY; a failure is final
        std::string runtimeDirV6;  // NDI_RUNTIME_DIR_V6, the vendor's convention
        std::string runtimeDirV5;  // NDI_RUNTIME_DIR_V5
        std::string executableDir; // the project's library is looked for next to it, never in
                                   // the working directory

        // The process's own environment and executable; commandLinePath wins over the variable.
        static Search fromEnvironment(const std::string& commandLinePath = {});
    };

    struct Candidate {
        std::string file;          // a path, or a bare name for the system loader's search
        bool forced = false;
        bool operator==(const Candidate& other) const
        {
            return file == other.file && forced == other.forced;
        }
    };

    // The files tried, in order: the forced one alone; else the vendor's by its convention, then
    // the project's own.
    static std::vector<Candidate> candidates(const Search& search);

    // Opens one candidate: the library with every required function bound and NDIlib_initialize
    // true, or nothing with the reason in why (empty when the file simply is not there).
    static std::optional<NdiLibrary> open(const Candidate& candidate, std::string& why);

    // Tries the candidates in order and makes the first good one the process's library. Writes
    // one warning line per candidate that exists but fails, then one info line naming the file
    // and version; or, when a forced library fails or nothing is found, one error line and false.
    static bool load(const Search& search, const Log& log);

    // The library in use. Without an earlier load() (tests, benchmarks) the first call loads the
    // default one, its lines on standard error, and ends the process when there is none.
    static const NdiLibrary& current();
    static const NdiFunctions& functions()
    {
        const NdiLibrary* library = current_.load(std::memory_order_acquire);
        return library ? library->functions_ : current().functions_;
    }

    // Takes "--ndi-library PATH" or "--ndi-library=PATH" out of argv. False with a message when the
    // option has no value or is given twice.
    static bool takeOption(int& argc, char** argv, std::string& path, std::string& error);

    const std::string& file() const { return file_; }
    // NDIlib_version's text, and its last word.
    const std::string& versionText() const { return versionText_; }
    std::string version() const;
    // The project's runtime rather than the vendor's (it exports a marker the vendor's lacks).
    bool isBuiltIn() const { return builtIn_; }
    double loadMilliseconds() const { return loadMilliseconds_; }
    // "the built-in runtime" or "the vendor's NDI runtime".
    std::string kindText() const;

    NdiLibrary(NdiLibrary&& other) noexcept;
    NdiLibrary& operator=(NdiLibrary&& other) noexcept;
    NdiLibrary(const NdiLibrary&) = delete;
    NdiLibrary& operator=(const NdiLibrary&) = delete;
    // Closes the library; the process's library in use is never destroyed.
    ~NdiLibrary();

private:
    NdiLibrary() = default;

    void* handle_ = nullptr;
    NdiFunctions functions_;
    std::string file_;
    std::string versionText_;
    bool builtIn_ = false;
    double loadMilliseconds_ = 0.0;

    static std::atomic<const NdiLibrary*> current_;
};
