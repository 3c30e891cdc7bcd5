// veltrane --headless, the real executable with no display at all, in private data, configuration,
// temporary and registry folders: it comes up without Qt's GUI or the web engine, writes and
// routes its mapping file with no page, lets no second instance run, and ends on a stop signal
// through the teardown that saves the file.
#include "support/Eventually.h"
#include "support/RuntimeDir.h"
#include "support/TestProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAnother = "Another instance is running";
constexpr const char* kTeardown = "NDI source finder stopped";

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The processes whose parent is pid.
std::vector<int> childrenOf(int pid)
{
    std::vector<int> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = readFile(entry.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent == pid)
            children.push_back(std::stoi(name));
    }
    return children;
}

class Headless : public ::testing::Test {
protected:
    Headless()
    {
        fs::create_directories(dir.path() + "/config");
        fs::create_directories(dir.path() + "/tmp");
        // What a service started by systemd has: no display of any kind.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            unsetenv(name);
        setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir.path() + "/tmp").c_str(), 1);
        // The single-instance guard's key files: this test's guard alone.
        setenv("TMPDIR", (dir.path() + "/tmp").c_str(), 1);
        mappingFile = dir.path() + "/data/Tolvex/Veltrane/sendersChannelMappings.vltrnc";
    }
    ~Headless() override
    {
        unsetenv("TMPDIR");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_RUNTIME_DIR");
    }

    // A free port: two runs of the suite side by side must not meet on 7474.
    static std::vector<std::string> headlessArgs() { return {"--headless", "--listen", "127.0.0.1:0"}; }

    json senderMappings(const std::string& sender)
    {
        const json file = json::parse(readFile(mappingFile));
        for (const json& entry : file["senderChannelMappings"]) {
            if (entry["senderName"] == sender)
                return entry["senderChannelMappings"];
        }
        return nullptr;
    }

    RuntimeDir dir;
    std::string mappingFile;
};

}  // namespace

TEST_F(Headless, ComesUpWithoutADisplayWritesItsFileRefusesASecondInstanceAndSavesOnSigterm)
{
    TestProcess app("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
    ASSERT_TRUE(eventually([&] { return fs::exists(mappingFile); }, 20s)) << app.output();
    ASSERT_EQ(app.wait(0ms), -1) << app.output();
    EXPECT_FALSE(senderMappings("VLTRN Sender 1").is_null()) << readFile(mappingFile);

    // No Qt platform plugin (a QGuiApplication would need one, and a display for it) and no web
    // engine helper process.
    const std::string maps = readFile("/proc/" + std::to_string(app.pid()) + "/maps");
    EXPECT_EQ(maps.find("/platforms/"), std::string::npos);
    EXPECT_EQ(maps.find("/qml/"), std::string::npos);
    EXPECT_TRUE(childrenOf(app.pid()).empty());

    TestProcess second("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
    EXPECT_EQ(second.wait(20s), 0);
    EXPECT_NE(second.output().find(kAnother), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find("NDI source finder"), std::string::npos) << "no engine was built";
    EXPECT_EQ(app.wait(0ms), -1) << "the first one runs on";

    // Gone from the disk, the file can only come back from the teardown's save: nothing changed
    // the routing, so the autosave has nothing to write.
    fs::remove(mappingFile);
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait(20s), 0) << app.output();
    EXPECT_NE(app.output().find(kTeardown), std::string::npos) << app.output();
    ASSERT_TRUE(fs::exists(mappingFile));
    EXPECT_FALSE(senderMappings("VLTRN Sender 1").is_null()) << readFile(mappingFile);

    // The guard went with it.
    TestProcess next("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
    ASSERT_TRUE(eventually([&] { return next.output().find("Running without a window") != std::string::npos; }, 20s))
        << next.output();
    next.signal(SIGINT);
    EXPECT_EQ(next.wait(20s), 0) << next.output();
    EXPECT_EQ(next.output().find(kAnother), std::string::npos) << next.output();
}

TEST_F(Headless, RoutesItsMappingFileWithNoPageAndEndsOnSighupWithTheRoutingKept)
{
    const std::string tone = localSourceName("Headless Tone");
    fs::create_directories(fs::path(mappingFile).parent_path());
    std::ofstream(mappingFile) << json {
        {"senderChannelMappings",
         {{{"senderName", "Headless Out"},
           {"senderChannelMappings",
            {{{"sourceChannel", 2}, {"sourceName", tone}}, {{"sourceChannel", 0}, {"sourceName", ""}}}}}}}}
                                      .dump();
    TestProcess source("ndi-tone", {"--name", "Headless Tone", "--channels", "2", "--freq", "440,1500"});
    TestProcess app("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);

    // Routing starts without any page saying it is ready: the tone's second channel is heard on
    // the sender's first.
    json heard;
    const bool routed = eventually(
        [&] {
            TestProcess probe("ndi-probe", {"--source", localSourceName("Headless Out"), "--seconds", "1"});
            if (probe.wait(20s) != 0)
                return false;
            heard = json::parse(probe.output(), nullptr, false);
            if (heard.is_discarded() || !heard.contains("audio") || heard["audio"]["channel"].empty())
                return false;
            const double blocksPerSecond = heard["audio"]["frames_per_s"].get<double>();
            const double expected = 1500.0 * 48000 / (blocksPerSecond * 512);
            return std::abs(heard["audio"]["channel"][0]["freq_hz"].get<double>() - expected) < 10.0;
        },
        30s);
    ASSERT_TRUE(routed) << heard.dump() << "\n" << app.output();

    app.signal(SIGHUP);
    ASSERT_EQ(app.wait(20s), 0) << app.output();
    EXPECT_NE(app.output().find(kTeardown), std::string::npos) << app.output();
    const json mappings = senderMappings("Headless Out");
    ASSERT_EQ(mappings.size(), 2u) << readFile(mappingFile);
    EXPECT_EQ(mappings[0], (json {{"sourceChannel", 2}, {"sourceName", tone}}));
}

TEST_F(Headless, ASettingsFileItCannotTakeEndsItBeforeAnythingStarts)
{
    const std::string conf = dir.path() + "/config/Tolvex/Veltrane/veltrane.conf";
    fs::create_directories(fs::path(conf).parent_path());
    std::ofstream(conf) << "# the interface\nlisten = 192.0.2.7\n";
    TestProcess app("veltrane", {"--headless"}, TestProcess::Collect::OutputAndErrors);
    EXPECT_EQ(app.wait(20s), 2);
    EXPECT_EQ(app.output(), "veltrane: " + conf + ":2: listen: '192.0.2.7' has no port (such as 127.0.0.1:7474 or [::1]:7474)\n");
    EXPECT_FALSE(fs::exists(mappingFile));
}
