// The resident memory of the real application run as a service (veltrane --headless, no display)
// beside N sources of 8 channels: the sources are a farm process of bench_discovery in the same
// private registry. Each row is a fresh application in fresh folders, measured once every source
// is listed (its --verbose listing names them all) and again over a settled window; with
// --routed K, one more row routes K of the sources (one channel each, into one sender) so that
// their receivers run too. The window's libraries (Qt's GUI, widgets, Quick, the web engine and
// what they bring: GL, X11, fonts, NSS) are summed apart, mapped and resident, as is Qt QML, which
// the web channel of the remote interface needs. Prints figures; asserts nothing.
#include "support/RuntimeDir.h"
#include "support/TestProcess.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const char* const kUsage =
    "usage: bench_headless [--sources N,N,...] [--routed K] [--seconds S]\n"
    "  defaults: sources 0,64; routed 64 (a last row with K of the largest count routed; 0: none);\n"
    "  seconds 10 (the settled window after every source is listed)\n";

// Memory figures are KiB as the kernel prints them, while threads and windowFiles are counts. A
// value that could not be read stays 0, so 0 can also mean "not found".
struct Memory {
    long rssKiB = 0, anonKiB = 0, fileKiB = 0, shmemKiB = 0, pssKiB = 0, threads = 0;
    // Files of the window's libraries: mapped (Size) and resident; Qt QML's apart.
    long windowMappedKiB = 0, windowRssKiB = 0, windowFiles = 0, qmlMappedKiB = 0, qmlRssKiB = 0;
};

// Libraries only a window needs, by the start of their file names.
const char* const kWindowLibraries[] = {
    "libQt6Gui", "libQt6Widgets", "libQt6Quick", "libQt6QmlModels", "libQt6WebEngine", "libQt6OpenGL",
    "libQt6DBus", "libQt6Positioning", "libQt6XcbQpa", "libveltrane-window", "libGL", "libEGL", "libOpenGL",
    "libgbm", "libdrm", "libX", "libxcb", "libxkbcommon", "libxshmfence", "libfontconfig", "libfreetype",
    "libharfbuzz", "libpng", "libjpeg", "libnss3", "libnssutil3", "libsmime3", "libnspr4", "libdbus-1",
    "libwayland", "libLLVM",
};

// Matches from the start of the bare file name, so "/usr/lib/libGLX.so.0" counts through the
// prefix "libGL". "libQt6Qml.so.6" matches no prefix, since the list has only the longer
// "libQt6QmlModels", and so reaches the separate QML sum in addLibraries.
bool isWindowLibrary(const std::string& file)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
    const std::string name = file.substr(file.rfind('/') + 1);
    for (const char* prefix : kWindowLibraries) {
        if (name.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

// Sums the mappings of the window's libraries and of Qt QML from /proc/<pid>/smaps.
void addLibraries(int pid, Memory& m)
{
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, file;
    std::vector<std::string> windowFiles;
    for (;;) {
        if (!std::getline(smaps, line))
            break;
        // A mapping starts with a header such as "7f10a000-7f10c000 r-xp ..."; the lines after it
        // are its attributes. The hex digit alone does not tell them apart, because
        // "AnonHugePages:" starts with one too, so a dash must also come before the first space.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
            const size_t slash = line.find('/');
            // A mapping without a path, such as the heap or stack, must clear the name, or its
            // Size and Rss would be added to the library before it.
            file = slash == std::string::npos ? std::string() : line.substr(slash);
            continue;
        }
        // Matching at position 0 keeps out "KernelPageSize:" and "MMUPageSize:", which merely end
        // in the same word.
        const bool size = line.rfind("Size:", 0) == 0, rss = line.rfind("Rss:", 0) == 0;
        if (file.empty() || (!size && !rss))
            continue;
        const long kib = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        const bool qml = file.find("/libQt6Qml.so") != std::string::npos;
        if (isWindowLibrary(file)) {
            (size ? m.windowMappedKiB : m.windowRssKiB) += kib;
            // One library usually has several mappings, each with its own header: their sizes all
            // add up, but the file counts once.
            if (std::find(windowFiles.begin(), windowFiles.end(), file) == windowFiles.end())
                windowFiles.push_back(file);
        } else if (qml) {
            (size ? m.qmlMappedKiB : m.qmlRssKiB) += kib;
        }
    }
    m.windowFiles = long(windowFiles.size());
}

long field(const std::string& text, const std::string& name)
{
    // The newline ties the name to the start of a line, so "Pss" cannot match inside "SwapPss:".
    // The colon keeps it from matching "Pss_Anon:".
    const size_t at = text.find("\n" + name + ":");
    // The 2 skips the newline and the colon; strtol then passes over the padding and stops at "
    // kB".
    return at == std::string::npos ? 0 : std::strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // The added newline lets field() find the first line like the others. A file that cannot be
    // opened gives only "\n", and every field then reads 0.
    return "\n" + text.str();
}

Memory memoryOf(int pid)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::string rollup = readFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory m;
    m.rssKiB = field(status, "VmRSS");
    m.anonKiB = field(status, "RssAnon");
    m.fileKiB = field(status, "RssFile");
    m.shmemKiB = field(status, "RssShmem");
    m.threads = field(status, "Threads");
    // Pss divides each shared page among the processes that map it, so it can be well below the
    // resident size.
    m.pssKiB = field(rollup, "Pss");
    addLibraries(pid, m);
    return m;
}

// Takes a zero-based index: 0 gives "Farm Source 001". Padding to three digits keeps one number
// from being the start of another, as 1 would be of 10, which matters because runOne looks for
// these names as plain substrings.
std::string farmName(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "Farm Source %03d", i + 1);
    return localSourceName(name);
}

// One sender, "Bench Out", whose channel i takes the first channel of farm source i.
void writeRouting(const std::string& path, int routed)
{
    // An ofstream does not create missing folders.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string channels;
    for (int i = 0; i < routed; ++i)
        channels += std::string(i ? "," : "") + R"({"sourceChannel": 1, "sourceName": ")" + farmName(i) + "\"}";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // application is started.
    std::ofstream(path) << R"({"senderChannelMappings": [{"senderName": "Bench Out", "senderChannelMappings": [)"
                        << channels << "]}]}\n";
}

// The caller's temporary folder back when a row's own goes with it.
class TemporaryFolderScope {
public:
    // Copies the value, since a later setenv may invalidate the pointer from getenv. An empty
    // previous_ makes the destructor remove the variable.
    TemporaryFolderScope()
    {
        if (const char* old = std::getenv("TMPDIR"))
            previous_ = old;
    }
    ~TemporaryFolderScope()
    {
        if (previous_.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", previous_.c_str(), 1);
    }

private:
    std::string previous_;
};

// A negative listedS marks a row whose sources were not all listed; main then prints no memory
// figures for it.
struct Row {
    int sources = 0, routed = 0;
    double listedS = -1;
    Memory listed, settledMax, settledLast;
};

Row runOne(int sources, int routed, std::chrono::seconds settle)
{
    Row row;
    row.sources = sources;
    row.routed = routed;
    RuntimeDir dir;
    // Must be built before TMPDIR is changed below. Locals go in reverse order: the application,
    // the farm, then TMPDIR is restored, and dir goes last.
    const TemporaryFolderScope temporary;
    std::filesystem::create_directories(dir.path() + "/config");
    std::filesystem::create_directories(dir.path() + "/tmp");
    setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
    setenv("TMPDIR", (dir.path() + "/tmp").c_str(), 1);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        unsetenv(name);
    if (routed > 0)
        writeRouting(dir.path() + "/data/Tolvex/Veltrane/sendersChannelMappings.vltrnc", routed);

    // Held outside the block so that the farm lives through the whole measurement; it stays null
    // for a row without sources.
    std::unique_ptr<TestProcess> farm;
    if (sources > 0) {
        farm = std::make_unique<TestProcess>(
            "bench_discovery", std::vector<std::string> {"--farm", std::to_string(sources), "--traffic",
                                                         dir.path() + "/farm.json"});
        const auto deadline = Clock::now() + 60s;
        while (farm->output().find("ready") == std::string::npos && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    }

    // Started once the wait for the farm is over, so listed_s covers the application's own start
    // and discovery, not the farm's start.
    const auto start = Clock::now();
    TestProcess app("veltrane", {"--headless", "--verbose", "--listen", "127.0.0.1:0"},
                    TestProcess::Collect::OutputAndErrors);
    // Searches all output so far. The start-up message is required too, or a row with 0 sources
    // would pass before the application was up.
    const auto listedAll = [&] {
        const std::string out = app.output();
        if (out.find("Running without a window") == std::string::npos)
            return false;
        for (int i = 0; i < sources; ++i) {
            if (out.find(farmName(i)) == std::string::npos)
                return false;
        }
        return true;
    };
    const auto deadline = Clock::now() + 60s;
    while (!listedAll() && Clock::now() < deadline && app.wait(0ms) == -1)
        std::this_thread::sleep_for(50ms);
    // Checked afresh, because the loop also ends at the deadline or when the application exits.
    if (!listedAll()) {
        std::fprintf(stderr, "bench_headless: %d sources not all listed within 60 s:\n%s\n", sources,
                     app.output().c_str());
        return row;
    }
    row.listedS = std::chrono::duration<double>(Clock::now() - start).count();
    row.listed = memoryOf(app.pid());
    const auto until = Clock::now() + settle;
    // Sleeps before each sample, so a window of at least 1 s gives at least one. settledMax is the
    // whole sample with the highest rss, not a maximum per field.
    while (Clock::now() < until) {
        std::this_thread::sleep_for(1s);
        row.settledLast = memoryOf(app.pid());
        if (row.settledLast.rssKiB > row.settledMax.rssKiB)
            row.settledMax = row.settledLast;
    }
    app.signal(SIGTERM);
    if (app.wait(30s) != 0)
        std::fprintf(stderr, "bench_headless: the application did not end cleanly:\n%s\n", app.output().c_str());
    return row;
}

double mib(long kib)
{
    return double(kib) / 1024.0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The defaults give three rows: 0 sources, 64 sources, and 64 sources with 64 routed.
    std::vector<int> counts {0, 64};
    int routed = 64;
    int seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--sources" && hasValue) {
            counts.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                counts.push_back(std::atoi(item.c_str()));
        } else if (arg == "--routed" && hasValue) {
            routed = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && hasValue) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fputs(kUsage, stderr);
            return 64;
        }
    }
    const int largest = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
    // The empty test comes first so that min_element is never dereferenced on an empty list. The
    // routed default is checked as well: "--sources 0,32" needs a --routed of 32 or less beside
    // it, as 64 exceeds the largest count.
    if (counts.empty() || largest > 500 || *std::min_element(counts.begin(), counts.end()) < 0 || routed < 0 ||
        routed > largest || seconds < 1) {
        std::fputs(kUsage, stderr);
        return 64;
    }

    std::printf("veltrane --headless, no display, the built-in runtime; sources of 8 channels in a farm "
                "process; memory in MiB of the application's process\n");
    std::printf("%8s %7s %9s | %10s %10s | %10s %8s %8s %8s %8s %8s | %8s %8s %8s | %8s %8s\n", "sources", "routed",
                "listed_s", "rss_listed", "pss_listed", "rss_max", "rss_last", "anon", "file", "shmem", "threads",
                "win_libs", "win_map", "win_rss", "qml_map", "qml_rss");
    std::vector<std::pair<int, int>> rows;
    for (int count : counts)
        rows.emplace_back(count, 0);
    if (routed > 0)
        rows.emplace_back(largest, routed);
    for (const auto& [count, k] : rows) {
        const Row row = runOne(count, k, std::chrono::seconds(seconds));
        if (row.listedS < 0) {
            std::printf("%8d %7d %9s\n", count, k, "not all");
            continue;
        }
        // Only rss_max comes from the peak sample; the breakdown is from the last one, so anon,
        // file and shmem belong to rss_last.
        const Memory& last = row.settledLast;
        std::printf("%8d %7d %9.1f | %10.1f %10.1f | %10.1f %8.1f %8.1f %8.1f %8.1f %8ld | %8ld %8.1f %8.1f | %8.1f %8.1f\n",
                    row.sources, row.routed, row.listedS, mib(row.listed.rssKiB), mib(row.listed.pssKiB),
                    mib(row.settledMax.rssKiB), mib(last.rssKiB), mib(last.anonKiB), mib(last.fileKiB),
                    mib(last.shmemKiB), last.threads, last.windowFiles, mib(last.windowMappedKiB),
                    mib(last.windowRssKiB), mib(last.qmlMappedKiB), mib(last.qmlRssKiB));
        // Shows each finished row at once, even through a pipe, since the next one takes at least
        // the settled window.
        std::fflush(stdout);
    }
    return 0;
}
