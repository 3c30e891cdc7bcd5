// The NDI library loader.
#include "NdiLibrary.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

// Chooses one NDI runtime, loads it with dlopen and publishes it for the whole process through
// this pointer. load() walks the list that candidates() builds from a Search, and open() puts each
// entry through a file check, loading, binding of the function table and initialisation. The first
// library to pass is kept and not replaced by later loads. current() hands it out, loading on
// demand when nothing has been loaded yet. A path given on the command line or in the environment
// narrows the list to that one file.
std::atomic<const NdiLibrary*> NdiLibrary::current_ {nullptr};

namespace {

constexpr const char* kBuiltInFile = "libveltrane-ndi.so";
// Exported by the project's runtime only.
constexpr const char* kBuiltInMarker = "veltrane_ndi_runtime";

// An unset variable and an empty one both come back as an empty string, so the search code needs
// only an empty() test.
std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string runningExecutableDir()
{
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // program at /opt/app/bin/tool gives /opt/app/bin. When the link cannot be read, the empty
    // result makes candidates() leave out the places relative to the program.
    std::string path(buffer, size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// F is deduced from the table's field, so the looked-up address is cast to whatever type that
// field declares. Nothing checks it against the library's real signature: the exported name and
// the field must be kept matching by hand.
template <typename F>
void bind(void* handle, const char* name, F& slot, bool required, std::string& missing)
{
    slot = reinterpret_cast<F>(dlsym(handle, name));
    // An absent optional function just leaves its slot null. Absent required ones are joined with
    // commas, as in "NDIlib_version, NDIlib_send_create".
    if (!slot && required)
        missing += (missing.empty() ? "" : ", ") + std::string(name);
}

// Every function the engine and the tools call is required; the rest are taken when present.
std::string bindAll(void* h, NdiFunctions& f)
{
    // Gathers all the missing names instead of stopping at the first, so the reason given by
    // open() is complete. An empty result means that the table can be used.
    std::string missing;
    bind(h, "NDIlib_initialize", f.initialize, true, missing);
    bind(h, "NDIlib_destroy", f.destroy, true, missing);
    bind(h, "NDIlib_version", f.version, true, missing);
    bind(h, "NDIlib_find_create_v2", f.find_create_v2, true, missing);
    bind(h, "NDIlib_find_destroy", f.find_destroy, true, missing);
    bind(h, "NDIlib_find_get_current_sources", f.find_get_current_sources, true, missing);
    bind(h, "NDIlib_find_wait_for_sources", f.find_wait_for_sources, true, missing);
    bind(h, "NDIlib_recv_create_v3", f.recv_create_v3, true, missing);
    bind(h, "NDIlib_recv_destroy", f.recv_destroy, true, missing);
    bind(h, "NDIlib_recv_capture_v2", f.recv_capture_v2, true, missing);
    bind(h, "NDIlib_recv_capture_v3", f.recv_capture_v3, true, missing);
    bind(h, "NDIlib_recv_free_video_v2", f.recv_free_video_v2, true, missing);
    bind(h, "NDIlib_recv_free_audio_v2", f.recv_free_audio_v2, true, missing);
    bind(h, "NDIlib_recv_free_audio_v3", f.recv_free_audio_v3, true, missing);
    bind(h, "NDIlib_recv_free_metadata", f.recv_free_metadata, true, missing);
    bind(h, "NDIlib_recv_get_no_connections", f.recv_get_no_connections, true, missing);
    // Optional because NDIlib_recv_get_performance checks for null and then reports zeros.
    bind(h, "NDIlib_recv_get_performance", f.recv_get_performance, false, missing);
    bind(h, "NDIlib_framesync_create", f.framesync_create, true, missing);
    bind(h, "NDIlib_framesync_destroy", f.framesync_destroy, true, missing);
    bind(h, "NDIlib_framesync_capture_audio", f.framesync_capture_audio, true, missing);
    bind(h, "NDIlib_framesync_free_audio", f.framesync_free_audio, true, missing);
    bind(h, "NDIlib_framesync_capture_video", f.framesync_capture_video, true, missing);
    bind(h, "NDIlib_framesync_free_video", f.framesync_free_video, true, missing);
    bind(h, "NDIlib_send_create", f.send_create, true, missing);
    bind(h, "NDIlib_send_destroy", f.send_destroy, true, missing);
    bind(h, "NDIlib_send_send_audio_v2", f.send_send_audio_v2, true, missing);
    bind(h, "NDIlib_send_send_video_v2", f.send_send_video_v2, true, missing);
    bind(h, "NDIlib_send_get_source_name", f.send_get_source_name, true, missing);
    bind(h, "NDIlib_send_get_no_connections", f.send_get_no_connections, true, missing);
    // Whether this slot is null is what VLTRN_send_traffic_available() reports.
    bind(h, "VLTRN_send_get_traffic", f.send_get_traffic, false, missing);
    return missing;
}

// dlopen searches the system's library paths only for a name without a slash; with a slash it
// opens exactly that path. The two kinds therefore need different checks and messages in open().
bool isBareName(const std::string& file)
{
    return file.find('/') == std::string::npos;
}

// The file the system loader picked for a handle.
std::string loadedPath(void* handle, const std::string& fallback)
{
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
        return map->l_name;
    return fallback;
}

} // namespace

NdiLibrary::Search NdiLibrary::Search::fromEnvironment(const std::string& commandLinePath)
{
    Search search;
    // A command line path wins over the variable, which is then not even read. Either one becomes
    // the forced path.
    search.forcedPath = commandLinePath.empty() ? environment("VELTRANE_NDI_LIBRARY") : commandLinePath;
    search.runtimeDirV6 = environment("NDI_RUNTIME_DIR_V6");
    search.runtimeDirV5 = environment("NDI_RUNTIME_DIR_V5");
    search.executableDir = runningExecutableDir();
    return search;
}

std::vector<NdiLibrary::Candidate> NdiLibrary::candidates(const Search& search)
{
    // A forced path is the sole candidate, so its failure ends the search rather than quietly
    // falling back to another library.
    if (!search.forcedPath.empty())
        return {{search.forcedPath, true}};
    std::vector<Candidate> list;
    // Order is preference. The runtime directories come before the system search, and 6 before 5
    // within each pair. With only the V5 directory set, its libndi.so.5 is tried before a
    // system-wide libndi.so.6.
    if (!search.runtimeDirV6.empty())
        list.push_back({search.runtimeDirV6 + "/libndi.so.6", false});
    if (!search.runtimeDirV5.empty())
        list.push_back({search.runtimeDirV5 + "/libndi.so.5", false});
    list.push_back({"libndi.so.6", false});
    list.push_back({"libndi.so.5", false});
    // The project's own runtime comes last, so it is used only when no earlier candidate gets
    // through open().
    if (!search.executableDir.empty()) {
        // The build tree and the installed layouts.
        list.push_back({search.executableDir + "/../lib/" + kBuiltInFile, false});
        // VELTRANE_PRIVATE_LIBDIR must be a string literal, because it is joined to its neighbours
        // at compile time.
        list.push_back({search.executableDir + "/../" VELTRANE_PRIVATE_LIBDIR "/" + kBuiltInFile, false});
        list.push_back({search.executableDir + "/" + kBuiltInFile, false});
    }
    return list;
}

// On failure, an empty `why` means the candidate is simply not installed, which load() passes over
// in silence. A filled one means it was found but is unusable, and is logged.
std::optional<NdiLibrary> NdiLibrary::open(const Candidate& candidate, std::string& why)
{
    why.clear();
    const auto start = std::chrono::steady_clock::now();
    if (!isBareName(candidate.file)) {
        struct stat info {};
        // Only paths are checked here, since a bare name has no known location yet. stat follows
        // symbolic links, so a link to a regular file passes the test below.
        if (stat(candidate.file.c_str(), &info) != 0) {
            if (candidate.forced)
                why = std::strerror(errno);
            return std::nullopt;
        }
        if (!S_ISREG(info.st_mode)) {
            why = "not a regular file";
            return std::nullopt;
        }
    }
    // Discards any earlier error, so that the text read after a failure belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes unresolved functions fail here, where another candidate can still be tried,
    // instead of at their first call. RTLD_LOCAL keeps the library's symbols out of later
    // libraries' lookups; they are reached through the handle.
    void* handle = dlopen(candidate.file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        const std::string text = error ? error : "cannot be loaded";
        // glibc starts the message with the file it could not open: the bare name itself when
        // the search found nothing (simply not installed), else a library the candidate needs;
        // a found file that is not a library is named by its full path.
        constexpr const char* kCannotOpen = ": cannot open shared object file";
        // rfind with position 0 is a "starts with" test. For libndi.so.6, a message starting
        // "libndi.so.6: cannot open shared object file" and containing "No such file or directory"
        // means that it is absent. One starting with another library's name means that a
        // dependency failed.
        const bool itselfAbsent = text.rfind(candidate.file + kCannotOpen, 0) == 0 &&
                                  text.find("No such file or directory") != std::string::npos;
        if (isBareName(candidate.file) && !candidate.forced && itselfAbsent)
            return std::nullopt;
        if (!itselfAbsent && text.find(kCannotOpen) != std::string::npos)
            why = "a library it needs cannot be loaded (" + text + ")";
        else
            why = "not a loadable library (" + text + ")";
        return std::nullopt;
    }
    // From here on the object owns the handle, so each early return below also closes the library
    // through the destructor.
    NdiLibrary library;
    library.handle_ = handle;
    // A path is tidied as text only: /opt/app/bin/../lib/x.so becomes /opt/app/lib/x.so, without
    // resolving links.
    library.file_ = isBareName(candidate.file)
                        ? loadedPath(handle, candidate.file)
                        : std::filesystem::path(candidate.file).lexically_normal().string();
    // Has to precede the calls to initialize() and version(), which go through pointers that may
    // be null until this check has passed.
    const std::string missing = bindAll(handle, library.functions_);
    if (!missing.empty()) {
        why = "the library lacks " + missing;
        return std::nullopt;
    }
    if (!library.functions_.initialize()) {
        why = "NDIlib_initialize returned false (this processor is not supported)";
        return std::nullopt;
    }
    const char* version = library.functions_.version();
    library.versionText_ = version ? version : "";
    // Only the presence of the marker symbol counts; it is neither called nor read.
    library.builtIn_ = dlsym(handle, kBuiltInMarker) != nullptr;
    library.loadMilliseconds_ =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return library;
}

bool NdiLibrary::load(const Search& search, const Log& log)
{
    // Serialises loading: of two threads arriving together, the second waits and then finds the
    // first one's library already in place.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    // A second load keeps the first library: handles already made belong to it.
    if (current_.load(std::memory_order_acquire))
        return true;
    for (const Candidate& candidate : candidates(search)) {
        std::string why;
        std::optional<NdiLibrary> library = open(candidate, why);
        if (library) {
            // Never deleted, so references returned by current() stay valid and the library is not
            // closed under handles still in use.
            auto* kept = new NdiLibrary(std::move(*library));  // lives as long as the process
            char took[32];
            std::snprintf(took, sizeof took, "%.1f", kept->loadMilliseconds());
            log(Level::Info, "NDI library " + kept->file() + ", version " + kept->version() + " (" +
                                 kept->kindText() + ", loaded in " + took + " ms)");
            // Pairs with the acquire loads: a thread that sees the pointer also sees the filled
            // function table behind it.
            current_.store(kept, std::memory_order_release);
            return true;
        }
        if (candidate.forced) {
            log(Level::Error, "Cannot use the NDI library " + candidate.file + ": " +
                                  (why.empty() ? "it cannot be loaded" : why));
            return false;
        }
        if (!why.empty())
            log(Level::Warning, "Skipping the NDI library " + candidate.file + ": " + why);
    }
    log(Level::Error, "No NDI library found: install the NDI runtime, or keep " +
                          std::string(kBuiltInFile) + " in the lib folder beside the program");
    return false;
}

const NdiLibrary& NdiLibrary::current()
{
    // The usual path takes no lock. Threads that find null here may all call load(), which lets
    // only one of them do the work.
    if (const NdiLibrary* library = current_.load(std::memory_order_acquire))
        return *library;
    // Without a caller's log, warnings and errors go to stderr and the line about a successful
    // load is dropped.
    const bool loaded = load(Search::fromEnvironment(), [](Level level, const std::string& line) {
        if (level != Level::Info)
            std::fprintf(stderr, "%s\n", line.c_str());
    });
    // The function returns a reference and so cannot report failure; the process ends instead.
    // Call load() first where a failure has to be handled.
    if (!loaded)
        std::exit(1);
    return *current_.load(std::memory_order_acquire);
}

// Removes the option from argv in place and accepts both "--ndi-library x" and "--ndi-library=x".
// True means no error, not that the option was present: without it, `path` is left as it was.
// After false, argv may already be partly shifted while argc is unchanged.
bool NdiLibrary::takeOption(int& argc, char** argv, std::string& path, std::string& error)
{
    static constexpr const char* kOption = "--ndi-library";
    const size_t optionLength = std::strlen(kOption);
    bool found = false;
    // Next slot to keep, starting after the program name. From "prog -a --ndi-library x -b", -b
    // moves to slot 2 and argc drops from 5 to 3.
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        std::optional<std::string> value;
        if (std::strcmp(arg, kOption) == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                error = std::string(kOption) + " needs the path of a library";
                return false;
            }
            value = argv[++i];
        } else if (std::strncmp(arg, kOption, optionLength) == 0 && arg[optionLength] == '=') {
            // Requiring '=' right after the name leaves longer options that merely begin the same
            // way among the kept arguments.
            value = arg + optionLength + 1;
            if (value->empty()) {
                error = std::string(kOption) + " needs the path of a library";
                return false;
            }
        }
        if (!value) {
            argv[out++] = argv[i];
            continue;
        }
        if (found) {
            error = std::string(kOption) + " is given more than once";
            return false;
        }
        found = true;
        path = *value;
    }
    argc = out;
    // Restores the null that ends argv, now at its shorter length.
    argv[argc] = nullptr;
    return true;
}

std::string NdiLibrary::version() const
{
    // Keeps what follows the last space, so "A B 1.2" gives "1.2". Text without a space is
    // returned whole, and a library that reported no version gives an empty string.
    const size_t space = versionText_.rfind(' ');
    return space == std::string::npos ? versionText_ : versionText_.substr(space + 1);
}

std::string NdiLibrary::kindText() const
{
    return builtIn_ ? "the built-in runtime" : "the vendor's NDI runtime";
}

// Clearing the source's handle leaves one owner, so the library is closed once. open() relies on
// this when it returns its local object, as does load() when it moves the result to the heap.
NdiLibrary::NdiLibrary(NdiLibrary&& other) noexcept
    : handle_(other.handle_), functions_(other.functions_), file_(std::move(other.file_)),
      versionText_(std::move(other.versionText_)), builtIn_(other.builtIn_),
      loadMilliseconds_(other.loadMilliseconds_)
{
    other.handle_ = nullptr;
}

NdiLibrary& NdiLibrary::operator=(NdiLibrary&& other) noexcept
{
    // Without this test, self-assignment would close the library and then go on using its handle.
    // Otherwise the library held before is closed first, which leaves function pointers copied
    // from it dangling.
    if (this != &other) {
        if (handle_)
            dlclose(handle_);
        handle_ = other.handle_;
        functions_ = other.functions_;
        file_ = std::move(other.file_);
        versionText_ = std::move(other.versionText_);
        builtIn_ = other.builtIn_;
        loadMilliseconds_ = other.loadMilliseconds_;
        other.handle_ = nullptr;
    }
    return *this;
}

NdiLibrary::~NdiLibrary()
{
    // The handle is null in an object that was moved from, which then has nothing to close.
    if (handle_)
        dlclose(handle_);
}
