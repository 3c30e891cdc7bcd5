// veltrane --headless, the real executable with no display at all, in private data, configuration,
// temporary and registry folders: it comes up without Qt's GUI or the web engine, writes and
// routes its mapping file with no page, lets no second instance run, and ends on a stop signal
// through the teardown that saves the file.
#include "NdiLib.h"
#include "support/Eventually.h"
#include "support/RuntimeDir.h"
#include "support/TestProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The first test looks for this text in the refused process's output and later checks that it is
// missing once the first process has ended. The guard's wording and this constant have to stay the
// same.
constexpr const char* kAnother = "Another instance is running";
// Finding this line in the output shows that the process went through its teardown. An exit code
// alone cannot show that: the blocked run in the remote interface test exits with 1 and must still
// print it.
constexpr const char* kTeardown = "NDI source finder stopped";

// Reads to the end of the stream instead of asking for a size, which suits /proc files, as they
// report a size of 0. A file that cannot be opened gives an empty string, not an error, so a check
// that some text is absent needs the file to be readable.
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
        // Process folders in /proc are named by number alone, so entries such as "self" or
        // "meminfo" are passed over here, and the std::stoi below gets digits only.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = readFile(entry.path() / "stat");
        // The second field of stat is the command name in parentheses, and that name may itself
        // hold spaces or parentheses. Searching from the end finds the one that closes the field:
        // in "812 (a) b) S 800" the text after it is "S 800", so the parent is 800. A process that
        // ended since the listing reads as empty text, has no parenthesis and is skipped.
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

// A loopback TCP socket of the test's own; listening, it holds its port.
class LoopbackSocket {
public:
    // Close-on-exec keeps the descriptor out of programs the test starts, so a held port is given
    // up when this object goes, whatever still runs. If socket() fails, the -1 kept here makes
    // bind or connect fail in turn, and those results are checked.
    LoopbackSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~LoopbackSocket() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it twice, the second time
    // perhaps hitting an unrelated file that had been given the same number.
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // Listens on a port the system picks and returns it.
    int listenAnywhere()
    {
        sockaddr_in address = loopback(0);
        socklen_t size = sizeof address;
        // Binding to port 0 lets the system choose, and getsockname then overwrites address with
        // the real port. Nothing ever accepts a connection: listening is enough to make another
        // bind to that port fail for as long as this object lives.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return -1;
        return ntohs(address.sin_port);
    }

    // One HTTP/1.1 request with Connection: close (and a JSON body when given); the whole
    // answer, or empty.
    std::string request(int port, const std::string& head, const std::string& body = {})
    {
        // A socket is good for one connection, so callers build a new LoopbackSocket for each
        // request. The head must be the request line and any headers, each ended by "\r\n",
        // because the Host line is appended straight after it.
        const sockaddr_in address = loopback(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return {};
        const std::string text =
            head + "Host: 127.0.0.1\r\nConnection: close\r\n" +
            (body.empty() ? std::string()
                          : "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
            "\r\n" + body;
        // Without MSG_NOSIGNAL, a server that has closed its end would raise SIGPIPE and kill the
        // whole test program. A send that took only part of the text counts as a failure and gives
        // the empty answer.
        if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
            return {};
        // Read to the end of the body its length names: a server may keep the connection open.
        const timeval limit {5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string answer;
        char buffer[4096];
        // The completeness check comes before recv, so a finished answer does not wait out the 5 s
        // limit. A closed connection, an error or a timeout makes recv return 0 or less, and what
        // has arrived so far is returned.
        for (ssize_t n; !complete(answer) && (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, size_t(n));
        return answer;
    }

private:
    // Tells whether the headers and the whole body have arrived. Without a Content-Length header
    // it stays false, and the reading then ends when the server closes or the time limit passes.
    static bool complete(const std::string& answer)
    {
        const size_t end = answer.find("\r\n\r\n");
        if (end == std::string::npos)
            return false;
        // Header names may come in any letter case, so a lowered copy of the head is searched and
        // the answer itself is left as it came.
        std::string head = answer.substr(0, end);
        for (char& c : head)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        const size_t length = head.find("\r\ncontent-length:");
        // The searched text is 17 characters long, so the number starts right after it, and stoul
        // skips the space. For "HTTP/1.1 200 OK", "Content-Length: 5" and a blank line, end is 34,
        // and the answer is complete at 34 + 4 + 5 = 43 bytes.
        return length != std::string::npos &&
               answer.size() >= end + 4 + std::stoul(head.substr(length + 17));
    }

    static sockaddr_in loopback(int port)
    {
        // The braces zero the whole structure, padding included. Port and address are then stored
        // in network byte order, as the socket calls expect.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    int fd_;
};

// GoogleTest builds a new fixture for each test, so each test starts with a folder of its own and
// no mapping file, settings or tokens from another. The processes are locals of the test body and
// are destroyed before the fixture, while the folder is still there.
class Headless : public ::testing::Test {
protected:
    Headless()
    {
        // The folders are made before the variables below name them, so the programs find them in
        // place.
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
        // This runs before the member dir is destroyed, so the variables are gone before the
        // folder they name. They are removed, not set back to earlier values.
        unsetenv("TMPDIR");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_RUNTIME_DIR");
    }

    // A free port: two runs of the suite side by side must not meet on 7474.
    static std::vector<std::string> headlessArgs() { return {"--headless", "--listen", "127.0.0.1:0"}; }

    // Gives the channel list of one sender, or a null value when the file does not name it. The
    // outer list and each sender's own list have the same key, senderChannelMappings. The file
    // must exist and hold that key: a missing file reads as empty text, on which json::parse
    // throws and the test fails.
    json senderMappings(const std::string& sender)
    {
        const json file = json::parse(readFile(mappingFile));
        for (const json& entry : file["senderChannelMappings"]) {
            if (entry["senderName"] == sender)
                return entry["senderChannelMappings"];
        }
        return nullptr;
    }

    // Declared before mappingFile and built before the constructor's body, which already needs its
    // path.
    RuntimeDir dir;
    std::string mappingFile;
};

}  // namespace

// One process is followed from start to end, and the order carries the meaning: the second
// instance has to start while the first is alive, and the third only after the first has been
// waited for.
TEST_F(Headless, ComesUpWithoutADisplayWritesItsFileRefusesASecondInstanceAndSavesOnSigterm)
{
    // Both streams are collected, so the searches below do not depend on which one a message was
    // written to.
    TestProcess app("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
    // The file serves as the sign that start-up got far enough, and the limit is generous because
    // a loaded machine may be slow. The zero wait after it expects -1, which here means the
    // process has not ended.
    ASSERT_TRUE(eventually([&] { return fs::exists(mappingFile); }, 20s)) << app.output();
    ASSERT_EQ(app.wait(0ms), -1) << app.output();
    EXPECT_FALSE(senderMappings("VLTRN Sender 1").is_null()) << readFile(mappingFile);

    // No Qt platform plugin (a QGuiApplication would need one, and a display for it), none of the
    // window's libraries (they come with the window module, which it does not load), nothing of
    // QML (the browser's page channel is spoken without Qt WebChannel, which needs it) and no web
    // engine helper process.
    const std::string maps = readFile("/proc/" + std::to_string(app.pid()) + "/maps");
    // /proc/<pid>/maps lists every file mapped into the process, so a loaded library or plugin
    // shows up by its path. The process must still be running at this point, since an unreadable
    // maps file would be empty text in which nothing is found.
    EXPECT_EQ(maps.find("/platforms/"), std::string::npos);
    EXPECT_EQ(maps.find("/qml/"), std::string::npos);
    // The names carry no ending or version number, so each matches as a beginning: "libQt6Quick"
    // also catches the other libraries whose names start that way, and "libGL" also catches
    // libGLX.
    for (const char* library : {"libveltrane-window", "libQt6Gui", "libQt6Widgets", "libQt6Quick", "libQt6WebEngine",
                                "libQt6OpenGL", "libQt6DBus", "libGL", "libQt6Qml", "libQt6WebChannel"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
    EXPECT_TRUE(childrenOf(app.pid()).empty());

    // It shares the first one's TMPDIR, where the guard keeps its key files, so the two meet on
    // the same guard although each asks for a free port.
    TestProcess second("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
    EXPECT_EQ(second.wait(20s), 1) << "refused, it did not run";
    EXPECT_NE(second.output().find(kAnother), std::string::npos) << second.output();
    // The teardown message starts with the same words, so this one search rules out the finder
    // having been either started or stopped.
    EXPECT_EQ(second.output().find("NDI source finder"), std::string::npos) << "no engine was built";
    EXPECT_EQ(app.wait(0ms), -1) << "the first one runs on";

    // Gone from the disk, the file can only come back from the teardown's save: nothing changed
    // the routing, so the autosave has nothing to write.
    fs::remove(mappingFile);
    // SIGTERM would by default kill the process. An exit code of 0 together with the teardown
    // message shows that the signal was handled and led to an orderly end.
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait(20s), 0) << app.output();
    EXPECT_NE(app.output().find(kTeardown), std::string::npos) << app.output();
    ASSERT_TRUE(fs::exists(mappingFile));
    EXPECT_FALSE(senderMappings("VLTRN Sender 1").is_null()) << readFile(mappingFile);

    // The guard went with it.
    TestProcess next("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
    // The signal is sent only after the process has said that it runs. Sent at once, it could
    // arrive before the program is ready to handle it, and the default action of SIGINT would end
    // the process.
    ASSERT_TRUE(eventually([&] { return next.output().find("Running without a window") != std::string::npos; }, 20s))
        << next.output();
    next.signal(SIGINT);
    EXPECT_EQ(next.wait(20s), 0) << next.output();
    // Checked after the process has ended, when its output is complete.
    EXPECT_EQ(next.output().find(kAnother), std::string::npos) << next.output();
}

TEST_F(Headless, RoutesItsMappingFileWithNoPageAndEndsOnSighupWithTheRoutingKept)
{
    // The mapping file and the checks use the name localSourceName returns, while ndi-tone is
    // given the plain one. Mixing the two would leave the route pointing at a source that never
    // appears.
    const std::string tone = localSourceName("Headless Tone");
    fs::create_directories(fs::path(mappingFile).parent_path());
    // In nlohmann's brace lists, a list made up only of pairs that start with a string becomes an
    // object, and other lists become arrays, which is why the braces pile up. Source channels
    // count from 1, and 0 with an empty name is a channel with no source. The temporary stream
    // closes at the end of the statement, so the file is complete before the program starts.
    std::ofstream(mappingFile) << json {
        {"senderChannelMappings",
         {{{"senderName", "Headless Out"},
           {"senderChannelMappings",
            {{{"sourceChannel", 2}, {"sourceName", tone}}, {{"sourceChannel", 0}, {"sourceName", ""}}}}}}}}
                                      .dump();
    // The two channels carry different tones, so the frequency heard tells which one was routed:
    // 1500 Hz is the second, 440 Hz the first.
    TestProcess source("ndi-tone", {"--name", "Headless Tone", "--channels", "2", "--freq", "440,1500"});
    TestProcess app("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);

    // Routing starts without any page saying it is ready: the tone's second channel is heard on
    // the sender's first.
    json heard;
    const bool routed = eventually(
        [&] {
            // Each try starts a new probe that listens for one second. A probe that fails, gives
            // no valid report or hears another tone makes this try false, and eventually goes on
            // until its 30 s are over.
            TestProcess probe("ndi-probe", {"--source", localSourceName("Headless Out"), "--seconds", "1"});
            if (probe.wait(20s) != 0)
                return false;
            // With exceptions turned off, text that is not JSON gives a discarded value, which the
            // next check turns into another try instead of an error that ends the test.
            heard = json::parse(probe.output(), nullptr, false);
            if (heard.is_discarded() || !heard.contains("audio") || heard["audio"]["channel"].empty())
                return false;
            const double blocksPerSecond = heard["audio"]["frames_per_s"].get<double>();
            // The expected frequency follows the block rate the probe measured. At 93.75 blocks
            // per second the divisor is 93.75 * 512 = 48000 and 1500 Hz is expected; at 90 it is
            // 46080 and 1562.5 Hz is expected. A rate of 0 gives infinity, which no reading is
            // near, so the try fails.
            const double expected = 1500.0 * 48000 / (blocksPerSecond * 512);
            return std::abs(heard["audio"]["channel"][0]["freq_hz"].get<double>() - expected) < 10.0;
        },
        30s);
    ASSERT_TRUE(routed) << heard.dump() << "\n" << app.output();
#if VELTRANE_WITH_REMOTE
    // With no page and no event client, the interface still tells the routed source's health.
    const std::regex listening("http://127\\.0\\.0\\.1:([0-9]+)");
    std::smatch found;
    // A named copy is needed because the match results point into the string they were found in.
    // It has to stay alive and unchanged until found[1] has been read.
    const std::string out = app.output();
    ASSERT_TRUE(std::regex_search(out, found, listening)) << out;
    // A view token made beside the running service is taken at once, and reads.
    TestProcess make("veltrane", {"--make-token", "wall", "--role", "view"});
    ASSERT_EQ(make.wait(20s), 0) << make.output();
    std::string token = make.output();
    // Trailing line ends go first, then everything up to the last remaining one: "note\nabc\n"
    // becomes "note\nabc" and then "abc". When there is a single line, rfind finds nothing, npos +
    // 1 wraps to 0, and the whole text is kept.
    token.erase(token.find_last_not_of(" \r\n") + 1);
    token = token.substr(token.rfind('\n') + 1);
    std::string sources;
    EXPECT_TRUE(eventually([&] {
        sources = LoopbackSocket().request(std::stoi(found[1]),
                                           "GET /api/v1/sources HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n");
        // The quotation marks are part of the search, so a longer source name that merely contains
        // this one does not match.
        const size_t at = sources.find("\"" + tone + "\"");
        return at != std::string::npos && sources.find("\"health\":\"receiving\"") != std::string::npos;
    }, 10s)) << sources;
#endif

    // SIGHUP also kills a process by default, so the exit code 0 below shows that it is handled
    // like the other stop signals.
    app.signal(SIGHUP);
    ASSERT_EQ(app.wait(20s), 0) << app.output();
    EXPECT_NE(app.output().find(kTeardown), std::string::npos) << app.output();
    const json mappings = senderMappings("Headless Out");
    // A null value has size 0, so a sender missing from the file fails here, before its first
    // entry is read.
    ASSERT_EQ(mappings.size(), 2u) << readFile(mappingFile);
    // Objects compare by content, whatever the order of their keys in the file. The extra
    // parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(mappings[0], (json {{"sourceChannel", 2}, {"sourceName", tone}}));
}

TEST_F(Headless, ASettingsFileItCannotTakeEndsItBeforeAnythingStarts)
{
    const std::string conf = dir.path() + "/config/Tolvex/Veltrane/veltrane.conf";
    fs::create_directories(fs::path(conf).parent_path());
    // The faulty entry stands on the second line, after a comment, so the ":2:" in the expected
    // message shows that comment lines are counted too.
    std::ofstream(conf) << "# the interface\nlisten = 192.0.2.7\n";
    // headlessArgs is not used here, because it passes a --listen of its own beside the one in the
    // file.
    TestProcess app("veltrane", {"--headless"}, TestProcess::Collect::OutputAndErrors);
    // 2 sets a bad settings file apart from the 1 with which a second instance or a taken port
    // ends the program.
    EXPECT_EQ(app.wait(20s), 2);
    // The whole output is compared, not searched, so a single further message from anything that
    // had started would fail the test.
    EXPECT_EQ(app.output(), "veltrane: " + conf + ":2: listen: '192.0.2.7' has no port (such as 127.0.0.1:7474 or [::1]:7474)\n");
    EXPECT_FALSE(fs::exists(mappingFile));
}

TEST_F(Headless, ServesTheRemoteInterfaceWithTheTokensTheCommandLineMakesAndRevokesAndEndsWhenItCannotListen)
{
#if !VELTRANE_WITH_REMOTE
    GTEST_SKIP() << "this build has no remote interface";
#endif
    // The first token is made by --show-token before any server has run, and is the one the
    // server takes; it is kept as a hash only, so it is not shown again.
    const auto lastLine = [](const std::string& shown) {
        // The search starts before the final line end. For "x\nabc\n", of size 6, it starts at 4,
        // finds the break at 1, and the 6 - 1 - 2 = 3 characters from 2 on are "abc". With no
        // earlier break, npos + 1 wraps to 0 and the one line is returned. The text must end with
        // a line end and have at least two characters.
        const size_t at = shown.rfind('\n', shown.size() - 2);
        return shown.substr(at + 1, shown.size() - at - 2);
    };
    TestProcess show("veltrane", {"--show-token"});
    ASSERT_EQ(show.wait(20s), 0) << show.output();
    const std::string token = lastLine(show.output());
    ASSERT_EQ(token.size(), 32u) << show.output();
    const std::string tokenFile = dir.path() + "/config/Tolvex/Veltrane/remote-tokens";
    // The mask drops the set-id and sticky bits, so the comparison is with mode 0600 exactly: the
    // owner may read and write, and nobody else may do anything.
    EXPECT_EQ(fs::status(tokenFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(tokenFile).find(token), std::string::npos) << "a token is kept as a hash only";

    TestProcess app("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
    const std::regex listening("http://127\\.0\\.0\\.1:([0-9]+)");
    std::smatch found;
    std::string out;
    // out is assigned anew on each try and found matched against it in the same step, so found
    // always refers to the current text. Asking for port 0 means that the real port can be learned
    // only from this line.
    ASSERT_TRUE(eventually([&] { out = app.output(); return std::regex_search(out, found, listening); }, 20s)) << out;
    const int port = std::stoi(found[1]);
    // With an empty bearer the Authorization header is left out altogether, which is how the
    // request without a token is made further down.
    const auto get = [port](const std::string& bearer) {
        return LoopbackSocket().request(port, "GET /api/v1/senders HTTP/1.1\r\n" +
                                                  (bearer.empty() ? "" : "Authorization: Bearer " + bearer + "\r\n"));
    };
    // The senders are those of the engine, once it reported them.
    std::string answer;
    EXPECT_TRUE(eventually([&] {
        answer = get(token);
        return answer.find("VLTRN Sender 2") != std::string::npos;
    }, 10s)) << answer;
    // Searching backwards from position 0 can only match at the start, so this is a "begins with"
    // test. The empty answer of a failed connection gives npos and fails as well.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    answer = get("");
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;

    TestProcess again("veltrane", {"--show-token"}, TestProcess::Collect::OutputAndErrors);
    // The refusal has an exit code of its own, so a script can tell it from a token that was
    // shown.
    EXPECT_EQ(again.wait(20s), 1) << again.output();
    EXPECT_EQ(again.output().find(token), std::string::npos) << again.output();
    // Made and revoked beside the running service, a token works and stops working at once.
    TestProcess make("veltrane", {"--make-token", "desk", "--role", "operate"});
    ASSERT_EQ(make.wait(20s), 0) << make.output();
    const std::string desk = lastLine(make.output());
    ASSERT_EQ(desk.size(), 32u) << make.output();
    // Asked once, without eventually: a token that came into force only after a delay would fail
    // here. The same holds for the revoked token below.
    answer = get(desk);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    TestProcess list("veltrane", {"--list-tokens"});
    ASSERT_EQ(list.wait(20s), 0) << list.output();
    // One line for each token, its name and role separated by a tab. The token made by
    // --show-token is listed as admin, with the role admin.
    EXPECT_EQ(list.output(), "admin\tadmin\ndesk\toperate\n");
    TestProcess revoke("veltrane", {"--revoke-token", "desk"});
    ASSERT_EQ(revoke.wait(20s), 0) << revoke.output();
    answer = get(desk);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    // Taking back one token must leave the others working, so the first one is tried again after
    // desk has been refused.
    answer = get(token);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait(20s), 0) << app.output();

    // A service that cannot be reached ends, through the teardown, for its manager to try again.
    LoopbackSocket holder;
    // holder is declared ahead of the blocked process and outlives it, so the port stays taken
    // during the whole attempt.
    const int taken = holder.listenAnywhere();
    ASSERT_GT(taken, 0);
    TestProcess blocked("veltrane", {"--headless", "--listen", "127.0.0.1:" + std::to_string(taken)},
                        TestProcess::Collect::OutputAndErrors);
    EXPECT_EQ(blocked.wait(20s), 1) << blocked.output();
    EXPECT_NE(blocked.output().find("Cannot serve the remote interface on 127.0.0.1:" + std::to_string(taken)),
              std::string::npos) << blocked.output();
    // A second instance is turned away with 1 as well, but before any engine is built. The
    // teardown message shows that this process got further and cleaned up.
    EXPECT_NE(blocked.output().find(kTeardown), std::string::npos) << blocked.output();
}

#if VELTRANE_WITH_REMOTE
TEST_F(Headless, ALockedSenderRefusesEveryRequestAndKeepsItsToneWithoutAGlitch)
{
    const std::string tone = localSourceName("Locked Tone");
    fs::create_directories(fs::path(mappingFile).parent_path());
    std::ofstream(mappingFile) << json {
        {"senderChannelMappings",
         {{{"senderName", "On Air"},
           {"senderChannelMappings",
            {{{"sourceChannel", 2}, {"sourceName", tone}}, {{"sourceChannel", 0}, {"sourceName", ""}}}}}}}}
                                      .dump();
    // The sender is routed to the 1500 Hz channel. A refused request that took effect after all
    // would put 440 Hz in its place, or on the silent second channel.
    TestProcess source("ndi-tone", {"--name", "Locked Tone", "--channels", "2", "--freq", "440,1500"});
    TestProcess show("veltrane", {"--show-token"});
    ASSERT_EQ(show.wait(20s), 0) << show.output();
    std::string token = show.output();
    token.erase(token.find_last_not_of(" \r\n") + 1);
    token = token.substr(token.rfind('\n') + 1);
    TestProcess app("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
    const std::regex listening("http://127\\.0\\.0\\.1:([0-9]+)");
    std::smatch found;
    std::string out;
    ASSERT_TRUE(eventually([&] { out = app.output(); return std::regex_search(out, found, listening); }, 20s)) << out;
    const int port = std::stoi(found[1]);
    // Every request carries the token and goes to the port of the first process. The one made
    // after the restart cannot use this helper, because the new process listens on another port.
    const auto ask = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
        return LoopbackSocket().request(port, method + " " + path + " HTTP/1.1\r\nAuthorization: Bearer " + token +
                                                  "\r\n", body);
    };
    // The tone's second channel on the sender's first, then the lock.
    json heard;
    // Listens for the given time, runs meanwhile in between, and tells whether the first channel
    // still carries the 1500 Hz tone. The report stays in heard, where the glitch, break and level
    // checks read it after the call.
    const auto toneHeld = [&](const char* seconds, const std::function<void()>& meanwhile) {
        TestProcess probe("ndi-probe", {"--source", localSourceName("On Air"), "--seconds", seconds});
        if (meanwhile)
            meanwhile();
        if (probe.wait(30s) != 0)
            return false;
        heard = json::parse(probe.output(), nullptr, false);
        // Exactly two channels are required, because the silence of the second is checked later by
        // its index.
        if (heard.is_discarded() || !heard.contains("audio") || heard["audio"]["channel"].size() != 2)
            return false;
        const double blocksPerSecond = heard["audio"]["frames_per_s"].get<double>();
        const double expected = 1500.0 * 48000 / (blocksPerSecond * 512);
        return std::abs(heard["audio"]["channel"][0]["freq_hz"].get<double>() - expected) < 10.0;
    };
    ASSERT_TRUE(eventually([&] { return toneHeld("1", nullptr); }, 30s)) << heard.dump() << "\n" << app.output();
    // The space in the sender's name is written %20, since a bare space would end the path in the
    // request line.
    std::string answer = ask("PUT", "/api/v1/senders/On%20Air/lock", R"({"kind":"locked"})");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;

    // While the probe listens, every change of the sender is refused, saying who holds it.
    std::vector<std::string> answers;
    ASSERT_TRUE(toneHeld("3", [&] {
        const std::string route = json {{"sourceName", tone}, {"sourceChannel", 1}, {"senderName", "On Air"},
                                        {"senderChannel", 1}}.dump();
        const std::string other = json {{"sourceName", tone}, {"sourceChannel", 1}, {"senderName", "On Air"},
                                        {"senderChannel", 2}}.dump();
        // Five rounds with 200 ms pauses take a little over a second, well inside the 3 s the
        // probe listens. That leaves 25 answers, and a request that failed to connect adds an
        // empty one, which the loop below reports.
        for (int round = 0; round < 5; ++round) {
            answers.push_back(ask("POST", "/api/v1/connections", route));
            answers.push_back(ask("POST", "/api/v1/connections", other));
            answers.push_back(ask("DELETE", "/api/v1/connections/On%20Air/1"));
            answers.push_back(ask("DELETE", "/api/v1/connections"));
            answers.push_back(ask("PUT", "/api/v1/senders/On%20Air/delay", R"({"ms":500})"));
            std::this_thread::sleep_for(200ms);
        }
    })) << heard.dump();
    for (const std::string& refused : answers) {
        // 423 is the HTTP status for a locked resource. It also keeps this refusal apart from the
        // 401 of a missing or revoked token.
        EXPECT_EQ(refused.rfind("HTTP/1.1 423", 0), 0u) << refused;
        EXPECT_NE(refused.find("\"heldBy\":\"admin\""), std::string::npos) << refused;
    }
    // heard still holds the report of the 3 s probe, so the counts cover the time in which the
    // refused requests were made.
    EXPECT_EQ(heard["audio"]["channel"][0]["glitches"], 0) << heard.dump();
    EXPECT_EQ(heard["audio"]["channel"][0]["breaks"], 0) << heard.dump();
    EXPECT_LT(heard["audio"]["channel"][1]["rms_dbfs"].get<double>(), -90.0) << "the second channel stays silent";

    // Locked over a restart too.
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait(20s), 0) << app.output();
    TestProcess again("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
    // The new process has a port of its own, so its output is matched again before found[1] is
    // read. The old token still works, as tokens are kept in the configuration folder and not in
    // the process.
    ASSERT_TRUE(eventually([&] { out = again.output(); return std::regex_search(out, found, listening); }, 20s)) << out;
    const int next = std::stoi(found[1]);
    answer = LoopbackSocket().request(next, "DELETE /api/v1/connections HTTP/1.1\r\nAuthorization: Bearer " + token +
                                                "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 423", 0), 0u) << answer;
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(20s), 0) << again.output();
}
#endif

#if VELTRANE_WITH_REMOTE
TEST_F(Headless, APartialRecallChangesOnlyItsSendersAndAnotherSenderHearsNoGlitchThroughIt)
{
    const std::string tone = localSourceName("Scene Tone");
    fs::create_directories(fs::path(mappingFile).parent_path());
    const auto channelOf = [&](int sourceChannel) { return json {{"sourceChannel", sourceChannel}, {"sourceName", tone}}; };
    // Each sender has a single channel, on different tones at the start: Scene Out on 1500 Hz,
    // Steady Out on 440 Hz. Both are swapped later, so for either sender the frequency alone tells
    // the scene's state from the changed one.
    std::ofstream(mappingFile) << json {
        {"senderChannelMappings",
         {{{"senderName", "Scene Out"}, {"senderChannelMappings", {channelOf(2)}}},
          {{"senderName", "Steady Out"}, {"senderChannelMappings", {channelOf(1)}}}}}}
                                      .dump();
    TestProcess source("ndi-tone", {"--name", "Scene Tone", "--channels", "2", "--freq", "440,1500"});
    TestProcess show("veltrane", {"--show-token"});
    ASSERT_EQ(show.wait(20s), 0) << show.output();
    std::string token = show.output();
    token.erase(token.find_last_not_of(" \r\n") + 1);
    token = token.substr(token.rfind('\n') + 1);
    TestProcess app("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
    const std::regex listening("http://127\\.0\\.0\\.1:([0-9]+)");
    std::smatch found;
    std::string out;
    ASSERT_TRUE(eventually([&] { out = app.output(); return std::regex_search(out, found, listening); }, 20s)) << out;
    const int port = std::stoi(found[1]);
    const auto ask = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
        return LoopbackSocket().request(port, method + " " + path + " HTTP/1.1\r\nAuthorization: Bearer " + token +
                                                  "\r\n", body);
    };
    json heard;
    // Like the check in the locked sender test, but for a chosen sender and tone. The report is
    // left in heard, so later checks must read it before another call replaces it.
    const auto hears = [&](const char* sender, double freq, const char* seconds, const std::function<void()>& meanwhile) {
        TestProcess probe("ndi-probe", {"--source", localSourceName(sender), "--seconds", seconds});
        if (meanwhile)
            meanwhile();
        if (probe.wait(30s) != 0)
            return false;
        heard = json::parse(probe.output(), nullptr, false);
        if (heard.is_discarded() || !heard.contains("audio") || heard["audio"]["channel"].empty())
            return false;
        const double blocksPerSecond = heard["audio"]["frames_per_s"].get<double>();
        const double expected = freq * 48000 / (blocksPerSecond * 512);
        return std::abs(heard["audio"]["channel"][0]["freq_hz"].get<double>() - expected) < 10.0;
    };
    // The first wait is long because program, tone and route all have to come up. By then Steady
    // Out should be running too, so it gets one try.
    ASSERT_TRUE(eventually([&] { return hears("Scene Out", 1500, "1", nullptr); }, 30s)) << heard.dump() << app.output();
    ASSERT_TRUE(hears("Steady Out", 440, "1", nullptr)) << heard.dump();

    // Both kept in the scene; then both moved; then the scene recalled for one of them only.
    std::string answer = ask("PUT", "/api/v1/scenes/Opening", "{}");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    const auto route = [&](const char* sender, int sourceChannel) {
        return ask("POST", "/api/v1/connections",
                   json {{"sourceName", tone}, {"sourceChannel", sourceChannel}, {"senderName", sender},
                         {"senderChannel", 1}}.dump());
    };
    ASSERT_EQ(route("Scene Out", 1).rfind("HTTP/1.1 200", 0), 0u);
    ASSERT_EQ(route("Steady Out", 2).rfind("HTTP/1.1 200", 0), 0u);
    // The new routes are confirmed by ear before the recalls start. Steady Out now carries 1500 Hz
    // where the scene holds 440 Hz, so a recall that touched it would show up as the wrong tone.
    ASSERT_TRUE(eventually([&] { return hears("Scene Out", 440, "1", nullptr); }, 10s)) << heard.dump();
    ASSERT_TRUE(eventually([&] { return hears("Steady Out", 1500, "1", nullptr); }, 10s)) << heard.dump();

    // While a probe listens to the sender the recall leaves alone (the scene holds it otherwise),
    // the recalled one moves back and forth.
    std::vector<std::string> recalls;
    ASSERT_TRUE(hears("Steady Out", 1500, "3", [&] {
        // Four rounds of two 300 ms pauses come to 2.4 s, plus the requests, to fit the 3 s the
        // probe listens. The single recall after the loop leaves Scene Out in the scene's state,
        // which the 1500 Hz check at the end relies on.
        for (int round = 0; round < 4; ++round) {
            recalls.push_back(ask("POST", "/api/v1/scenes/Opening/recall", R"({"senders":["Scene Out"]})"));
            std::this_thread::sleep_for(300ms);
            route("Scene Out", 1);
            std::this_thread::sleep_for(300ms);
        }
        recalls.push_back(ask("POST", "/api/v1/scenes/Opening/recall", R"({"senders":["Scene Out"]})"));
    })) << heard.dump();
    EXPECT_EQ(heard["audio"]["channel"][0]["glitches"], 0) << heard.dump();
    EXPECT_EQ(heard["audio"]["channel"][0]["breaks"], 0) << heard.dump();
    for (const std::string& recalled : recalls) {
        EXPECT_EQ(recalled.rfind("HTTP/1.1 200", 0), 0u) << recalled;
        // The answer has to name the sender that was recalled and leave out the other, even though
        // the scene holds both.
        EXPECT_NE(recalled.find("\"senderName\":\"Scene Out\""), std::string::npos) << recalled;
        EXPECT_EQ(recalled.find("Steady Out"), std::string::npos) << recalled;
    }
    EXPECT_TRUE(eventually([&] { return hears("Scene Out", 1500, "1", nullptr); }, 10s)) << heard.dump();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(20s), 0) << app.output();
}
#endif

#if VELTRANE_WITH_REMOTE
// A recall with a 2 s crossfade moves a channel from one tone to another along the whole time:
// both tones at 1 kHz, so the probe judges one waveform, A at -6 dBFS and B at -30 dBFS, so its
// level every 100 ms shows where the fade is.
TEST_F(Headless, ARecallWithACrossfadeGlidesFromOneSourceToAnotherOverItsTimeWithoutAGlitch)
{
    const std::string a = localSourceName("Fade A");
    const std::string b = localSourceName("Fade B");
    fs::create_directories(fs::path(mappingFile).parent_path());
    const auto from = [](const std::string& source) { return json {{"sourceChannel", 1}, {"sourceName", source}}; };
    // Channel 2 keeps B received throughout: the crossfade is heard, not B's receiver starting.
    std::ofstream(mappingFile) << json {
        {"senderChannelMappings", {{{"senderName", "Fade Out"}, {"senderChannelMappings", {from(b), from(b)}}}}}}
                                      .dump();
    // The levels given are peaks. As RMS they are 3 dB lower, -9 and -33 dBFS, and these are the
    // figures the checks below use.
    TestProcess toneA("ndi-tone", {"--name", "Fade A", "--channels", "1", "--freq", "1000", "--level", "-6"});
    TestProcess toneB("ndi-tone", {"--name", "Fade B", "--channels", "1", "--freq", "1000", "--level", "-30"});
    TestProcess show("veltrane", {"--show-token"});
    ASSERT_EQ(show.wait(20s), 0) << show.output();
    std::string token = show.output();
    token.erase(token.find_last_not_of(" \r\n") + 1);
    token = token.substr(token.rfind('\n') + 1);
    TestProcess app("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
    const std::regex listening("http://127\\.0\\.0\\.1:([0-9]+)");
    std::smatch found;
    std::string out;
    ASSERT_TRUE(eventually([&] { out = app.output(); return std::regex_search(out, found, listening); }, 20s)) << out;
    const int port = std::stoi(found[1]);
    const auto ask = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
        return LoopbackSocket().request(port, method + " " + path + " HTTP/1.1\r\nAuthorization: Bearer " + token +
                                                  "\r\n", body);
    };
    json heard;
    // The probe's channel 1 at about this RMS level (a tone's RMS is 3 dB under its peak).
    const auto hears = [&](double rmsDbfs, const char* seconds, const std::function<void()>& meanwhile) {
        // The probe also notes a level every 100 ms, which the fade is read from. A listening time
        // of 5 s gives about 50 of them.
        TestProcess probe("ndi-probe",
                          {"--source", localSourceName("Fade Out"), "--seconds", seconds, "--levels-every", "100"});
        if (meanwhile)
            meanwhile();
        if (probe.wait(30s) != 0)
            return false;
        heard = json::parse(probe.output(), nullptr, false);
        if (heard.is_discarded() || !heard.contains("audio") || heard["audio"]["channel"].empty())
            return false;
        // The two tones lie 24 dB apart, so a margin of 1.5 dB cannot take one for the other.
        return std::abs(heard["audio"]["channel"][0]["rms_dbfs"].get<double>() - rmsDbfs) < 1.5;
    };
    ASSERT_TRUE(eventually([&] { return hears(-33, "1", nullptr); }, 30s)) << heard.dump() << app.output();
    // The scene is stored while B is on channel 1. Only then is A routed there, so recalling the
    // scene means going from A to B.
    std::string answer = ask("PUT", "/api/v1/scenes/To%20B", "{}");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    answer = ask("POST", "/api/v1/connections",
                 json {{"sourceName", a}, {"sourceChannel", 1}, {"senderName", "Fade Out"}, {"senderChannel", 1}}.dump());
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    ASSERT_TRUE(eventually([&] { return hears(-9, "1", nullptr); }, 10s)) << heard.dump();

    // Out of range, refused whole: nothing moves.
    answer = ask("POST", "/api/v1/scenes/To%20B/recall", R"({"crossfadeMs":10001})");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;

    // The result is dropped on purpose: the average over a stretch that holds both tones fits
    // neither level. The call is made for the report it leaves in heard. One second of A, 2 s of
    // fade and about 2 s of B fill the 5 s.
    hears(0, "5", [&] {
        std::this_thread::sleep_for(1s);
        answer = ask("POST", "/api/v1/scenes/To%20B/recall", R"({"crossfadeMs":2000})");
    });
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    ASSERT_TRUE(heard.contains("audio") && !heard["audio"]["channel"].empty()) << heard.dump();
    const json& channel = heard["audio"]["channel"][0];
    EXPECT_EQ(channel["glitches"], 0) << heard.dump();
    EXPECT_EQ(channel["breaks"], 0) << heard.dump();
    const std::vector<double> levels = channel["levels_dbfs"].get<std::vector<double>>();
    ASSERT_GE(levels.size(), 40u) << heard.dump();
    // Where it leaves A's level, and from where it stays at B's, 100 ms a step. The tones share
    // their frequency at some phase, so near the end, where A is as loud as B, the sum may dip
    // below B alone: only staying there counts.
    size_t leaves = levels.size();
    // Finds the first step more than 0.2 dB under A's -9 dBFS. The second condition ends the loop
    // once it is found; if there is none, leaves stays at the size and the comparison with settles
    // fails.
    for (size_t i = 0; i < levels.size() && leaves == levels.size(); ++i)
        if (levels[i] < -9.2)
            leaves = i;
    size_t settles = levels.size();
    // Walks back from the end for as long as the level is within 0.5 dB of B's. For -9, -9, -15,
    // -28, -33, -33 it stops at 4, while leaves is 2. A level that touches -33 and moves off again
    // before the end is not taken for the end of the fade.
    while (settles > 0 && std::abs(levels[settles - 1] + 33.0) < 0.5)
        --settles;
    ASSERT_LT(leaves, settles) << heard.dump();
    // Ten steps are one second. Without that stretch, the fade might have been cut off by the end
    // of the listening time.
    ASSERT_LE(settles + 10, levels.size()) << "B alone for a second at the end: " << heard.dump();
    // The raised cosine is slow at both ends: about 1.8 s of its 2 s are past these levels.
    EXPECT_GE(settles - leaves, 15u) << "the fade took about 2 s: " << heard.dump();
    // The two bounds allow 1.5 to 2.1 s. A hard switch would take hardly a step, and a fade much
    // longer than asked would pass the upper one.
    EXPECT_LE(settles - leaves, 21u) << heard.dump();
    // Halfway, A at half its level still far above B.
    const double halfway = levels[(leaves + settles) / 2];
    // Half the amplitude is 6 dB less, so A stands near -15 dBFS and B adds almost nothing. A fade
    // running evenly in decibels from -9 to -33 would be at -21 here and fail the lower bound.
    EXPECT_GT(halfway, -20.0) << heard.dump();
    EXPECT_LT(halfway, -12.0) << heard.dump();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(20s), 0) << app.output();
}
#endif

// The settings file turns on the OSC server and puts the service's senders in an NDI group: a
// datagram of an allowed client is answered with the routing, and the senders are seen by a
// finder of that group and by no other.
TEST_F(Headless, TheSettingsFileStartsTheOscServerAndPutsTheSendersInTheirNdiGroup)
{
    // A UDP port free now.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The system picks the port, and the socket is closed again so that the service can bind it.
    // The number has to be known beforehand because it is written into the settings file, and the
    // datagrams below are sent to it.
    sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t length = sizeof any;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length);
    const int port = ntohs(any.sin_port);
    ::close(probe);

    const std::string conf = dir.path() + "/config/Tolvex/Veltrane/veltrane.conf";
    fs::create_directories(fs::path(conf).parent_path());
    std::ofstream(conf) << "osc-listen = 127.0.0.1:" << port << "\nosc-allow = 127.0.0.1\nndi-groups = Studio A\n";
    TestProcess app("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
    const std::string sender = localSourceName("VLTRN Sender 1");
    ASSERT_TRUE(eventually([&] {
        NDIlib_find_create_t studio;
        // The finder asks in lower case while the file says "Studio A", so the test also needs
        // group names to match whatever their case.
        studio.p_groups = "studio a";
        NDIlib_find_instance_t finder = NDIlib_find_create_v3(&studio);
        uint32_t count = 0;
        // The list belongs to the finder, so the names are compared before the finder is
        // destroyed. It is read as it stands at that moment, and each try therefore starts over
        // with a new finder.
        const NDIlib_source_t* sources = NDIlib_find_get_current_sources_v2(finder, &count);
        bool seen = false;
        for (uint32_t i = 0; i < count; ++i)
            seen = seen || sources[i].p_ndi_name == sender;
        NDIlib_find_destroy(finder);
        return seen;
    }, 20s)) << app.output();
    // Read only after the sender was found in its group. Earlier, its absence could simply have
    // meant that it was not up yet.
    const std::vector<std::string> elsewhere = networkNames();
    EXPECT_EQ(std::count(elsewhere.begin(), elsewhere.end(), sender), 0) << "not in the public group";
    EXPECT_NE(app.output().find("NDI discovery: groups Studio A"), std::string::npos) << app.output();

    // "/veltrane/get" with no arguments; the answer ends with "/veltrane/revision".
    const int client = ::socket(AF_INET, SOCK_DGRAM, 0);
    // This short limit ends the inner receive loop. Once no datagram has come for 200 ms, the
    // answer so far is searched and the request is sent again if needed.
    timeval wait {0, 200 * 1000};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(uint16_t(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // OSC strings end with a zero byte and are filled up to a multiple of four. The 13 characters
    // of the address take 3 zeros to make 16, and the lone comma takes 3 to make 4, 20 bytes
    // together. The literal adds a zero of its own, which the "- 1" at sending leaves out.
    const char get[] = "/veltrane/get\0\0\0,\0\0\0";
    std::string answers;
    ASSERT_TRUE(eventually([&] {
        ::sendto(client, get, sizeof get - 1, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        char buffer[8192];
        // Each recv takes one datagram, and an answer may be spread over several. They are joined
        // in answers, which is kept between tries.
        for (ssize_t got; (got = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
            answers.append(buffer, size_t(got));
        return answers.find("/veltrane/revision") != std::string::npos;
    }, 10s)) << app.output();
    EXPECT_NE(answers.find("VLTRN Sender 1"), std::string::npos);
    ::close(client);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(20s), 0) << app.output();
}

#if VELTRANE_WITH_REMOTE
// The discovery settings set through the JSON API are written into veltrane.conf, beside what the
// file held, and reach the NDI runtime at the next start, not before.
TEST_F(Headless, AnAdministratorsDiscoverySettingsAreSavedInTheFileAndInForceAfterARestart)
{
    const std::string conf = dir.path() + "/config/Tolvex/Veltrane/veltrane.conf";
    fs::create_directories(fs::path(conf).parent_path());
    std::ofstream(conf) << "# the studio's settings\norigins = http://studio.example:7474\nndi-groups = Studio A\n";
    // Group read is added so that the mode, 0640, is not one the program would be likely to choose
    // itself. The check after saving can then tell a kept mode from a new one.
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const std::string before = readFile(conf);
    const auto lastLine = [](const std::string& shown) {
        const size_t at = shown.rfind('\n', shown.size() - 2);
        return shown.substr(at + 1, shown.size() - at - 2);
    };
    TestProcess show("veltrane", {"--show-token"});
    ASSERT_EQ(show.wait(20s), 0) << show.output();
    const std::string admin = lastLine(show.output());
    TestProcess make("veltrane", {"--make-token", "desk", "--role", "operate"});
    ASSERT_EQ(make.wait(20s), 0) << make.output();
    const std::string desk = lastLine(make.output());

    // Gives the port the process listens on, or 0 if it named none in time. Both callers assert
    // that it is above 0 before they send anything.
    const auto start = [](TestProcess& app) {
        const std::regex listening("http://127\\.0\\.0\\.1:([0-9]+)");
        std::smatch found;
        std::string out;
        if (!eventually([&] { out = app.output(); return std::regex_search(out, found, listening); }, 20s))
            return 0;
        return std::stoi(found[1]);
    };
    const auto ask = [](int port, const std::string& method, const std::string& bearer, const std::string& body = {}) {
        const std::string answer = LoopbackSocket().request(
            port, method + " /api/v1/settings/discovery HTTP/1.1\r\nAuthorization: Bearer " + bearer + "\r\n", body);
        const size_t end = answer.find("\r\n\r\n");
        // "HTTP/1.1 " is 9 characters long, so the status starts at offset 9. An answer too short
        // to hold one gives 0, which matches no expected status, and a body that is not JSON gives
        // a discarded value instead of an exception.
        const int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
        return std::make_pair(status, end == std::string::npos ? json() : json::parse(answer.substr(end + 4), nullptr, false));
    };
    const std::string studioB = R"({"groups":["Studio B"],"extraIps":[],"discoveryServers":["192.0.2.5:5959"]})";
    {
        TestProcess app("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
        const int port = start(app);
        ASSERT_GT(port, 0) << app.output();

        // Refused, the file untouched: another role, a value that would be a second line, a
        // field that is not a setting, an item the file would refuse, a list left out.
        const struct {
            const char* what;
            // A reference, so the strings admin and desk must outlive the array, which they do as
            // locals of the enclosing test.
            const std::string& bearer;
            // The bodies are raw strings, so the "\n" in one of them reaches the server as a JSON
            // escape and turns into a real line break only when it is decoded.
            std::string body;
            int status;
        } refusals[] = {
            {"an operator's token", desk, studioB, 403},
            {"a line break", admin, R"({"groups":["Studio B\nlisten = 0.0.0.0:80"],"extraIps":[],"discoveryServers":[]})", 422},
            {"an unknown field", admin, R"({"groups":[],"extraIps":[],"discoveryServers":[],"listen":"0.0.0.0:80"})", 422},
            {"a comma in an item", admin, R"({"groups":["Studio B,Public"],"extraIps":[],"discoveryServers":[]})", 422},
            {"a name, not an address", admin, R"({"groups":[],"extraIps":["studio.example"],"discoveryServers":[]})", 422},
            {"a list left out", admin, R"({"groups":["Studio B"]})", 422},
        };
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(refusal.what);
            const auto [status, body] = ask(port, "PUT", refusal.bearer, refusal.body);
            EXPECT_EQ(status, refusal.status) << body.dump();
            // Compared after every refusal, so a partial write shows up in the trace of the very
            // case that caused it.
            EXPECT_EQ(readFile(conf), before);
        }
        // Index 4 is the entry with a name in place of an address, so an entry added before it
        // would move it. The request is sent again to read the message, since the loop looked only
        // at status and file.
        const auto [refusedStatus, refused] = ask(port, "PUT", admin, refusals[4].body);
        EXPECT_EQ(refused.value("error", ""), "ndi-extra-ips: 'studio.example' is not a numeric address (such as "
                                              "192.0.2.5 or 192.0.2.5:5959)") << "the file's own rule and words";

        const auto [status, saved] = ask(port, "PUT", admin, studioB);
        ASSERT_EQ(status, 200) << saved.dump();
        EXPECT_EQ(saved["note"], "in force after a restart");
        EXPECT_EQ(saved["inForce"]["groups"], json::array({"Studio A"})) << "nothing changes before the restart";
        EXPECT_EQ(saved["nextStart"]["groups"], json::array({"Studio B"}));
        EXPECT_EQ(saved["nextStart"]["discoveryServers"], json::array({"192.0.2.5:5959"}));
        // The comment and the origins line stay, ndi-groups is changed in its place, and the
        // servers get a new line at the end. The empty extraIps list adds no line.
        EXPECT_EQ(readFile(conf), "# the studio's settings\norigins = http://studio.example:7474\nndi-groups = Studio B\n"
                                  "ndi-discovery-servers = 192.0.2.5:5959\n");
        EXPECT_EQ(fs::status(conf).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        // No file with the .part ending may be left beside the settings file once the save has
        // been answered.
        EXPECT_FALSE(fs::exists(conf + ".part"));
        app.signal(SIGTERM);
        // The first process has to be gone before the next one starts, or the guard would turn
        // that one away.
        ASSERT_EQ(app.wait(20s), 0) << app.output();
    }

    TestProcess app("veltrane", headlessArgs(), TestProcess::Collect::OutputAndErrors);
    const int port = start(app);
    ASSERT_GT(port, 0) << app.output();
    const std::string sender = localSourceName("VLTRN Sender 1");
    // The sender's presence in the new group shows that the saved value reached the NDI runtime,
    // which the API's own answer could not prove.
    EXPECT_TRUE(eventually([&] {
        NDIlib_find_create_t studio;
        studio.p_groups = "studio b";
        NDIlib_find_instance_t finder = NDIlib_find_create_v3(&studio);
        uint32_t count = 0;
        const NDIlib_source_t* sources = NDIlib_find_get_current_sources_v2(finder, &count);
        bool seen = false;
        for (uint32_t i = 0; i < count; ++i)
            seen = seen || sources[i].p_ndi_name == sender;
        NDIlib_find_destroy(finder);
        return seen;
    }, 20s)) << app.output();
    // Any token reads both.
    const auto [status, now] = ask(port, "GET", desk);
    // The same token was refused with 403 when it tried to write, so reading and changing these
    // settings are separate rights.
    ASSERT_EQ(status, 200) << now.dump();
    EXPECT_EQ(now["inForce"]["groups"], json::array({"Studio B"}));
    // After the restart nothing is pending any more, so the settings in force and those for the
    // next start have to be equal in every field.
    EXPECT_EQ(now["inForce"], now["nextStart"]);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(20s), 0) << app.output();
}
#endif
