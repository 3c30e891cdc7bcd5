// The NDI library loader: the order of the search, the command-line option, the candidates it
// refuses and why, and what a tool started on each says and does.
#include "NdiLibrary.h"
#include "support/RuntimeDir.h"
#include "support/TestProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The path keeps its "/../" step, so the tests pass it through fs::canonical before they match it
// against a tool's output or make a link to it. fs::canonical throws when the file does not exist,
// so the library must be built before these tests run.
const std::string kBuiltIn = std::string(VELTRANE_BIN_DIR) + "/../lib/libveltrane-ndi.so";
const std::string kIncomplete = std::string(VELTRANE_TEST_LIB_DIR) + "/libndi-stub-incomplete.so";
const std::string kRefuses = std::string(VELTRANE_TEST_LIB_DIR) + "/libndi-stub-refuses.so";
// A folder holding only a libndi.so.6 whose own dependency is elsewhere.
const std::string kNeedsDir = std::string(VELTRANE_TEST_LIB_DIR) + "/needs";
const std::string kNeededName = "libndi-stub-dependency.so";

// An environment variable set for one scope.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
    // string literals. The old value is copied into a string because the setenv below may
    // invalidate what getenv returned.
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            previous_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // A variable that was set but empty is put back as empty, and one that was not set is
        // removed, so later tests see the same environment as before.
        if (previous_)
            setenv(name_, previous_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

std::vector<std::string> files(const std::vector<NdiLibrary::Candidate>& list)
{
    std::vector<std::string> out;
    for (const auto& c : list)
        out.push_back(c.file + (c.forced ? " (forced)" : ""));
    return out;
}

} // namespace

TEST(NdiLibrarySearch, TheForcedLibraryAloneElseTheVendorsConventionThenTheProjectsOwn)
{
    struct Case {
        const char* name;
        NdiLibrary::Search search;
        std::vector<std::string> expected;
    };
    // The Search values stand in the order forced path, version 6 folder, version 5 folder,
    // executable folder. The expected paths keep their "/../" because candidates are compared as
    // plain text. The forced case sets "/ndi6" as well, to show that a forced path leaves no
    // fallback.
    const Case cases[] = {
        {"nothing set", {"", "", "", "/opt/v/bin"},
         {"libndi.so.6", "libndi.so.5", "/opt/v/bin/../lib/libveltrane-ndi.so",
          "/opt/v/bin/../" VELTRANE_PRIVATE_LIBDIR "/libveltrane-ndi.so", "/opt/v/bin/libveltrane-ndi.so"}},
        {"both runtime folders", {"", "/ndi6", "/ndi5", "/opt/v/bin"},
         {"/ndi6/libndi.so.6", "/ndi5/libndi.so.5", "libndi.so.6", "libndi.so.5",
          "/opt/v/bin/../lib/libveltrane-ndi.so", "/opt/v/bin/../" VELTRANE_PRIVATE_LIBDIR "/libveltrane-ndi.so",
          "/opt/v/bin/libveltrane-ndi.so"}},
        {"a forced library", {"/x/libndi.so.6", "/ndi6", "", "/opt/v/bin"},
         {"/x/libndi.so.6 (forced)"}},
        // Without a known executable folder nothing is looked for relative to the working one.
        {"no executable folder", {"", "", "/ndi5", ""},
         {"/ndi5/libndi.so.5", "libndi.so.6", "libndi.so.5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(files(NdiLibrary::candidates(c.search)), c.expected);
    }
}

TEST(NdiLibrarySearch, TheCommandLineWinsOverTheEnvironment)
{
    ScopedEnv forced("VELTRANE_NDI_LIBRARY", "/from/env.so");
    ScopedEnv v6("NDI_RUNTIME_DIR_V6", "/ndi6");
    EXPECT_EQ(NdiLibrary::Search::fromEnvironment().forcedPath, "/from/env.so");
    // The variable still holds "/from/env.so" here, so this shows precedence and not just that the
    // argument is read.
    EXPECT_EQ(NdiLibrary::Search::fromEnvironment("/from/args.so").forcedPath, "/from/args.so");
    EXPECT_EQ(NdiLibrary::Search::fromEnvironment().runtimeDirV6, "/ndi6");
    EXPECT_EQ(NdiLibrary::Search::fromEnvironment().executableDir,
              fs::canonical(VELTRANE_BIN_DIR).string());
}

TEST(NdiLibraryOption, IsTakenOutOfTheArgumentsOrRefusedWithAMessage)
{
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string path;
        std::vector<std::string> rest;
    };
    // Both spellings, "--ndi-library X" and "--ndi-library=X", are accepted at any position shown.
    // A missing value, an empty value and a repeated option are refused; for those, the path and
    // the remaining arguments are not compared.
    const Case cases[] = {
        {{"app", "--ndi-library", "/a.so", "-x"}, true, "/a.so", {"app", "-x"}},
        {{"app", "-x", "--ndi-library=/b.so"}, true, "/b.so", {"app", "-x"}},
        {{"app", "-x"}, true, "", {"app", "-x"}},
        {{"app", "--ndi-library"}, false, "", {}},
        {{"app", "--ndi-library="}, false, "", {}},
        {{"app", "--ndi-library", "/a.so", "--ndi-library", "/b.so"}, false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        // A modifiable copy, since argv needs char* and the case is const. The pointers in argv
        // point into these strings, so storage must not grow or change once they are taken.
        std::vector<std::string> storage = c.args;
        std::vector<char*> argv;
        for (auto& a : storage)
            argv.push_back(a.data());
        // Ends the array with a null pointer as main's argv does; argc is taken from storage and
        // so does not count it.
        argv.push_back(nullptr);
        int argc = int(storage.size());
        std::string path, error;
        ASSERT_EQ(NdiLibrary::takeOption(argc, argv.data(), path, error), c.ok);
        if (!c.ok) {
            EXPECT_NE(error.find("--ndi-library"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(path, c.path);
        // Relies on takeOption lowering argc. In the first case it goes from 4 to 2, and the two
        // pointers left are "app" and "-x".
        std::vector<std::string> rest(argv.begin(), argv.begin() + argc);
        EXPECT_EQ(rest, c.rest);
        // The terminator has to move down with the arguments: in the first case argv[2], which
        // held "/a.so", must now be null.
        EXPECT_EQ(argv[argc], nullptr);
    }
}

TEST(NdiLibraryOpen, ACandidateThatFailsSaysWhyAndOneThatIsAbsentSaysNothing)
{
    RuntimeDir dir;
    const std::string text = dir.path() + "/libndi.so.6";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the file is opened as a library.
    std::ofstream(text) << "not a library\n";

    struct Case {
        const char* name;
        NdiLibrary::Candidate candidate;
        std::string why;  // a part of the reason; empty: no reason at all
    };
    // The last two cases use the same absent path and differ only in the forced flag: a search
    // passes over a missing file silently, while a file asked for by name has to be reported.
    const Case cases[] = {
        {"a text file", {text, false}, "not a loadable library"},
        {"a library without a function", {kIncomplete, false}, "lacks NDIlib_framesync_capture_audio"},
        {"a library that refuses to start", {kRefuses, false}, "NDIlib_initialize returned false"},
        {"a library whose dependency is missing", {kNeedsDir + "/libndi.so.6", false},
         "a library it needs cannot be loaded (" + kNeededName + ": cannot open shared object file"},
        {"a folder", {dir.path(), false}, "not a regular file"},
        {"an absent file", {dir.path() + "/libndi.so.5", false}, ""},
        {"an absent forced file", {dir.path() + "/libndi.so.5", true}, "No such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a non-empty word so that the absent file case proves open() clears the reason,
        // rather than merely leaving it alone.
        std::string why = "unset";
        EXPECT_FALSE(NdiLibrary::open(c.candidate, why).has_value());
        // Emptiness needs its own exact check, because find("") succeeds in any string and would
        // let every reason pass.
        if (c.why.empty())
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

TEST(NdiLibraryOpen, TheProjectsLibraryIsKnownAsTheBuiltInRuntimeUnderAnyName)
{
    RuntimeDir dir;
    const std::string link = dir.path() + "/libndi.so.6";
    fs::create_symlink(fs::canonical(kBuiltIn), link);
    std::string why;
    const auto library = NdiLibrary::open({link, false}, why);
    // Stops the test here on failure, since the lines below dereference the optional.
    ASSERT_TRUE(library.has_value()) << why;
    EXPECT_TRUE(library->isBuiltIn());
    // The name reported is the link's path as given, not the file it leads to, although the
    // library is still recognised as the built-in one.
    EXPECT_EQ(library->file(), link);
    EXPECT_EQ(library->version(), "1.0.0");
    EXPECT_EQ(library->versionText(), "Veltrane NDI runtime 1.0.0");
}

// ---- A tool started on each kind of candidate ---------------------------------------------

namespace {

struct ToolRun {
    int code;
    std::string text;
};

// Runs ndi-list with the given arguments followed by a short listing time, and waits for it to
// end. Any ScopedEnv must be in place before this call, as the tests count on the tool seeing
// those variables.
ToolRun listWith(const std::vector<std::string>& args)
{
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--seconds", "0.1"});
    TestProcess list("ndi-list", all, TestProcess::Collect::OutputAndErrors);
    const int code = list.wait(20s);
    return {code, list.output()};
}

} // namespace

// The bare names libndi.so.6 and libndi.so.5 are tried between the two folders and the built-in
// library, so the test expects a machine where the system loader finds neither.
TEST(NdiLibraryInUse, EachFailedCandidateIsNamedThenTheNextIsTried)
{
    RuntimeDir registry;
    const std::string v6 = registry.path() + "/ndi6";
    const std::string v5 = registry.path() + "/ndi5";
    fs::create_directories(v6);
    fs::create_directories(v5);
    std::ofstream(v6 + "/libndi.so.6") << "not a library\n";
    fs::create_symlink(kRefuses, v5 + "/libndi.so.5");
    ScopedEnv sixth("NDI_RUNTIME_DIR_V6", v6);
    ScopedEnv fifth("NDI_RUNTIME_DIR_V5", v5);

    const ToolRun run = listWith({});
    EXPECT_EQ(run.code, 0) << run.text;
    const size_t text = run.text.find("Skipping the NDI library " + v6 + "/libndi.so.6: not a loadable");
    const size_t refused = run.text.find("Skipping the NDI library " + v5 +
                                         "/libndi.so.5: NDIlib_initialize returned false");
    // The built-in library is expected under its resolved path, without the "/../" that its
    // candidate has.
    const size_t used = run.text.find("ndi-list: NDI library " + fs::canonical(kBuiltIn).string() +
                                      ", version 1.0.0 (the built-in runtime");
    // All three must be found before their order is compared: npos is the largest size_t, so a
    // missing later message would pass EXPECT_LT.
    ASSERT_NE(text, std::string::npos) << run.text;
    ASSERT_NE(refused, std::string::npos) << run.text;
    ASSERT_NE(used, std::string::npos) << run.text;
    EXPECT_LT(text, refused);
    EXPECT_LT(refused, used);
}

TEST(NdiLibraryInUse, ALibraryTheSystemLoaderFindsButCannotLoadIsNamedWithTheLoadersReason)
{
    RuntimeDir registry;
    // The dynamic loader reads this variable when a process starts, so it affects the tool started
    // below and not the search paths of the running test.
    ScopedEnv path("LD_LIBRARY_PATH", kNeedsDir);
    const ToolRun run = listWith({});
    EXPECT_EQ(run.code, 0) << run.text;
    const size_t skipped = run.text.find("ndi-list: Skipping the NDI library libndi.so.6: a library it "
                                         "needs cannot be loaded (" + kNeededName +
                                         ": cannot open shared object file: No such file or directory)");
    const size_t used = run.text.find("ndi-list: NDI library " + fs::canonical(kBuiltIn).string() +
                                      ", version 1.0.0 (the built-in runtime");
    ASSERT_NE(skipped, std::string::npos) << run.text;
    ASSERT_NE(used, std::string::npos) << run.text;
    EXPECT_LT(skipped, used);
    // libndi.so.5 is not installed at all: not a word about it.
    EXPECT_EQ(run.text.find("libndi.so.5"), std::string::npos) << run.text;
}

TEST(NdiLibraryInUse, TheVendorsConventionFindsTheProjectsLibraryUnderTheVendorsName)
{
    RuntimeDir registry;
    const std::string v6 = registry.path() + "/ndi6";
    fs::create_directories(v6);
    fs::create_symlink(fs::canonical(kBuiltIn), v6 + "/libndi.so.6");
    ScopedEnv sixth("NDI_RUNTIME_DIR_V6", v6);
    const ToolRun run = listWith({});
    EXPECT_EQ(run.code, 0) << run.text;
    // The version 6 folder comes first in the search, so its library is used at once and no skip
    // message may appear.
    EXPECT_NE(run.text.find("NDI library " + v6 + "/libndi.so.6, version 1.0.0 (the built-in runtime"),
              std::string::npos)
        << run.text;
    EXPECT_EQ(run.text.find("Skipping"), std::string::npos) << run.text;
}

TEST(NdiLibraryInUse, AForcedLibraryThatFailsIsOneErrorLineAndExitCodeOne)
{
    RuntimeDir registry;
    const std::string text = registry.path() + "/libndi.so.6";
    std::ofstream(text) << "not a library\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string variable;
        std::string reason;
    };
    const Case cases[] = {
        {"an absent file on the command line", {"--ndi-library", registry.path() + "/absent.so"}, "",
         "No such file"},
        {"a library without a function on the command line", {"--ndi-library=" + kIncomplete}, "",
         "lacks NDIlib_framesync_capture_audio"},
        {"a text file in the variable", {}, text, "not a loadable library"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An optional lets the variable be set for some cases only, yet last until the end of the
        // iteration. A ScopedEnv declared inside the if would be undone before the tool starts.
        std::optional<ScopedEnv> variable;
        if (!c.variable.empty())
            variable.emplace("VELTRANE_NDI_LIBRARY", c.variable);
        const ToolRun run = listWith(c.args);
        EXPECT_EQ(run.code, 1) << run.text;
        // rfind with position 0 can match only at the very start, so this requires the output to
        // begin with the error, with nothing printed before it.
        EXPECT_EQ(run.text.rfind("ndi-list: Cannot use the NDI library ", 0), 0u) << run.text;
        EXPECT_NE(run.text.find(c.reason), std::string::npos) << run.text;
        // One line, and nothing listed or loaded after it.
        EXPECT_EQ(run.text.find('\n'), run.text.size() - 1) << run.text;
    }
}
