// The application's command line: its own options, Qt's passed on, anything else refused; the
// remote interface's address, TLS files and settings file; and the program itself answering
// --help, --version and a bad option without opening a window.
#include "CommandLine.h"
#include "NdiConfigFile.h"
#include "RemoteOptions.h"
#include "support/TestProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// Checks how the program's settings are taken from the command line and the settings file, how the
// two are combined, and how the user's NDI configuration is merged. Most tests walk a table of
// cases, with SCOPED_TRACE naming the case at fault, and call the parsers directly with argument
// lists or files made on the spot. Refusals are compared by the start of their message, so the
// wording up to there is part of what is tested. One test instead starts the built program and
// looks at its exit code and output.
TEST(CommandLine, TakesItsOwnOptionsPassesQtsOnAndRefusesTheRest)
{
    using Outcome = CommandLine::Outcome;
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        std::vector<std::string> rest;  // what Qt gets
        bool verbose;
        std::string library;
        std::string error;
    };
    // The rows fix some less obvious rules. Help wins when --version is given as well. An option
    // that needs a value does not swallow a following option: "--listen --headless" lacks its
    // value, just like "--listen=". What follows --webEngineArgs goes to Qt, though it would
    // otherwise be an unknown option. A plain switch takes no value, so "--headless=yes" is
    // unknown.
    const Case cases[] = {
        {{}, Outcome::Run, {}, false, "", ""},
        {{"--verbose"}, Outcome::Run, {}, true, "", ""},
        {{"--ndi-library", "/x/libndi.so.6", "--verbose"}, Outcome::Run, {}, true, "/x/libndi.so.6", ""},
        {{"-platform", "offscreen", "-style=fusion", "-reverse"}, Outcome::Run,
         {"-platform", "offscreen", "-style=fusion", "-reverse"}, false, "", ""},
        {{"--webEngineArgs", "--remote-debugging-port=9000"}, Outcome::Run,
         {"--webEngineArgs", "--remote-debugging-port=9000"}, false, "", ""},
        {{"--help"}, Outcome::Help, {}, false, "", ""},
        {{"--version", "-h"}, Outcome::Help, {}, false, "", ""},
        {{"--version"}, Outcome::Version, {}, false, "", ""},
        {{"--bogus"}, Outcome::Error, {}, false, "", "unknown option --bogus"},
        {{"file.vltrnc"}, Outcome::Error, {}, false, "", "unexpected argument file.vltrnc"},
        {{"-platform"}, Outcome::Error, {}, false, "", "-platform needs a value"},
        {{"--ndi-library"}, Outcome::Error, {}, false, "", "--ndi-library needs"},
        {{"--headless", "--verbose", "-platform", "offscreen"}, Outcome::Run, {"-platform", "offscreen"}, true, "", ""},
        {{"--listen"}, Outcome::Error, {}, false, "", "--listen needs a value"},
        {{"--listen", "--headless"}, Outcome::Error, {}, false, "", "--listen needs a value"},
        {{"--listen="}, Outcome::Error, {}, false, "", "--listen needs a value"},
        {{"--listen", "127.0.0.1:1", "--listen=127.0.0.1:2"}, Outcome::Error, {}, false, "",
         "--listen is given more than once"},
        {{"--listen", "localhost:7474"}, Outcome::Error, {}, false, "", "--listen: 'localhost' is not an IPv4"},
        {{"--tls-cert", "c.pem"}, Outcome::Error, {}, false, "", "--tls-cert and --tls-key go together"},
        {{"--tls-key=k.pem"}, Outcome::Error, {}, false, "", "--tls-cert and --tls-key go together"},
        {{"--headless=yes"}, Outcome::Error, {}, false, "", "unknown option --headless=yes"},
    };
    for (const Case& c : cases) {
        // The first string stands for the program's name, as in a real argv. The strings own the
        // characters that argv points to, so storage must not grow once the pointers are taken.
        std::vector<std::string> storage {"veltrane"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::string trace;
        for (const auto& a : storage)
            trace += a + " ";
        SCOPED_TRACE(trace);
        std::vector<char*> argv;
        for (auto& a : storage)
            argv.push_back(a.data());
        // argv ends with a null pointer, as main receives it; argc is taken from storage and does
        // not count it.
        argv.push_back(nullptr);
        int argc = int(storage.size());
        CommandLine line;
        ASSERT_EQ(line.parse(argc, argv.data()), c.outcome) << line.error();
        if (c.outcome == Outcome::Error) {
            // rfind with position 0 can only match at the start, so 0 means that the message
            // begins with the expected text.
            EXPECT_EQ(line.error().rfind(c.error, 0), 0u) << line.error();
            continue;
        }
        // parse takes its own options out of argv and lowers argc to match. For "--headless
        // --verbose -platform offscreen" argc goes from 5 to 3, and argv[1] and argv[2] hold what
        // Qt gets.
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + argc), c.rest);
        EXPECT_EQ(line.verbose(), c.verbose);
        EXPECT_EQ(line.ndiLibrary(), c.library);
    }
}

// Covers the accepted values, where the test before it covers the refusals. The TLS files named
// here are not created, so parse has to take their names without opening them.
TEST(CommandLine, TakesTheModeTheRemoteAddressAndTheTlsFilesInEitherForm)
{
    struct Case {
        std::vector<std::string> args;
        bool headless;
        bool showToken;
        // No value means that --listen was not given, which is different from an address with port
        // 0.
        std::optional<ListenAddress> listen;
        std::string certificate;
        std::string key;
    };
    // A value may follow as the next argument or after "=", and one row mixes both forms for the
    // TLS pair. An IPv6 address loses its brackets: "[::1]:0" becomes the host "::1" and port 0.
    const Case cases[] = {
        {{}, false, false, std::nullopt, "", ""},
        {{"--headless"}, true, false, std::nullopt, "", ""},
        {{"--show-token"}, false, true, std::nullopt, "", ""},
        {{"--headless", "--listen", "0.0.0.0:8080"}, true, false, ListenAddress {"0.0.0.0", 8080}, "", ""},
        {{"--listen=[::1]:0"}, false, false, ListenAddress {"::1", 0}, "", ""},
        {{"--tls-cert", "c.pem", "--tls-key=k.pem", "--listen", "192.0.2.7:443"}, false, false,
         ListenAddress {"192.0.2.7", 443}, "c.pem", "k.pem"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> storage {"veltrane"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& a : storage)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = int(storage.size());
        // The first case has no arguments, so args[0] may not be read without this check.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        CommandLine line;
        ASSERT_EQ(line.parse(argc, argv.data()), CommandLine::Outcome::Run) << line.error();
        EXPECT_EQ(argc, 1) << "nothing of these is left for Qt";
        EXPECT_EQ(line.headless(), c.headless);
        EXPECT_EQ(line.showToken(), c.showToken);
        EXPECT_EQ(line.remote().listen, c.listen);
        EXPECT_EQ(line.remote().tlsCertificate, c.certificate);
        EXPECT_EQ(line.remote().tlsKey, c.key);
    }
}

// The token options are parsed into one command, and nothing is done to a token store here. Of
// making, listing, revoking and showing, one may be asked for at a time, and --role belongs to
// making alone.
TEST(CommandLine, TakesOneTokenCommandWithItsNameAndRoleAndRefusesAMix)
{
    using Kind = CommandLine::TokenCommand::Kind;
    struct Case {
        std::vector<std::string> args;
        Kind kind;
        std::string name;
        std::string role;
        std::string error = "";  // the start of the reason; empty: taken
    };
    // "--make-token desk" without a role gives "operate", while listing and revoking leave the
    // role empty. The order does not matter: --role may come before --make-token. In the refused
    // rows the kind is only a filler, as the loop does not compare it.
    const Case cases[] = {
        {{"--make-token", "desk"}, Kind::Make, "desk", "operate"},
        {{"--make-token=wall", "--role", "view"}, Kind::Make, "wall", "view"},
        {{"--role=admin", "--make-token", "lead"}, Kind::Make, "lead", "admin"},
        {{"--list-tokens"}, Kind::List, "", ""},
        {{"--revoke-token", "desk"}, Kind::Revoke, "desk", ""},
        {{"--make-token"}, Kind::None, "", "", "--make-token needs a value"},
        {{"--make-token", "a", "--make-token", "b"}, Kind::None, "", "", "one token at a time"},
        {{"--make-token", "a", "--revoke-token", "b"}, Kind::None, "", "", "--revoke-token goes alone"},
        {{"--list-tokens", "--show-token"}, Kind::None, "", "", "--show-token goes alone"},
        {{"--make-token", "a", "--role", "root"}, Kind::None, "", "", "--role: view, operate or admin"},
        {{"--role", "view"}, Kind::None, "", "", "--role goes with --make-token"},
        {{"--revoke-token", "a", "--role", "view"}, Kind::None, "", "", "--role goes with --make-token"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> storage {"veltrane"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& a : storage)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = int(storage.size());
        // Each case here has at least one argument, so args[0] needs no check; the second is added
        // to tell apart the rows that start alike.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        CommandLine line;
        const CommandLine::Outcome outcome = line.parse(argc, argv.data());
        // The empty default of error marks a case that must be taken, so a refused row has to
        // state its reason.
        if (!c.error.empty()) {
            EXPECT_EQ(outcome, CommandLine::Outcome::Error);
            EXPECT_EQ(line.error().rfind(c.error, 0), 0u) << line.error();
            continue;
        }
        ASSERT_EQ(outcome, CommandLine::Outcome::Run) << line.error();
        EXPECT_EQ(line.tokenCommand().kind, c.kind);
        EXPECT_EQ(line.tokenCommand().name, c.name);
        EXPECT_EQ(line.tokenCommand().role, c.role);
    }
}

// Parses ADDRESS:PORT texts, and for each accepted one also checks that toText gives a text parse
// takes back unchanged.
TEST(ListenAddress, TakesNumericAddressesWithAPortAndIPv6OnlyInBrackets)
{
    struct Case {
        std::string text;
        std::optional<ListenAddress> parsed;  // nothing: refused
        std::string error = "";               // the start of the reason
    };
    const Case cases[] = {
        {"127.0.0.1:7474", ListenAddress {"127.0.0.1", 7474}},
        {"0.0.0.0:0", ListenAddress {"0.0.0.0", 0}},
        {"192.0.2.7:65535", ListenAddress {"192.0.2.7", 65535}},
        {"[::1]:7474", ListenAddress {"::1", 7474}},
        {"[::]:80", ListenAddress {"::", 80}},
        {"[2001:db8::7]:443", ListenAddress {"2001:db8::7", 443}},
        {"[::ffff:192.0.2.7]:1", ListenAddress {"::ffff:192.0.2.7", 1}},
        {"[fe80::1%eth0]:7474", ListenAddress {"fe80::1%eth0", 7474}},
        {"", std::nullopt, "needs ADDRESS:PORT"},
        {"127.0.0.1", std::nullopt, "'127.0.0.1' has no port"},
        {"127.0.0.1:", std::nullopt, "'127.0.0.1:': the port must be"},
        {"127.0.0.1:65536", std::nullopt, "'127.0.0.1:65536': the port must be"},
        {"127.0.0.1:+80", std::nullopt, "'127.0.0.1:+80': the port must be"},
        {"127.0.0.1:80x", std::nullopt, "'127.0.0.1:80x': the port must be"},
        {"127.0.0.1:1000000", std::nullopt, "'127.0.0.1:1000000': the port must be"},
        {":7474", std::nullopt, "'' is not an IPv4 address"},
        {"256.0.0.1:80", std::nullopt, "'256.0.0.1' is not an IPv4 address"},
        {"127.1:80", std::nullopt, "'127.1' is not an IPv4 address"},
        {"010.0.0.1:80", std::nullopt, "'010.0.0.1' is not an IPv4 address"},
        {"localhost:80", std::nullopt, "'localhost' is not an IPv4 address"},
        {" 127.0.0.1:80", std::nullopt, "' 127.0.0.1' is not an IPv4 address"},
        {"::1:7474", std::nullopt, "'::1:7474': an IPv6 address goes in brackets"},
        {"[::1]", std::nullopt, "'[::1]' has no port after the address"},
        {"[::1]7474", std::nullopt, "'[::1]7474' has no port after the address"},
        {"[::1:7474", std::nullopt, "'[::1:7474': the IPv6 address has no closing bracket"},
        {"[127.0.0.1]:80", std::nullopt, "'127.0.0.1' is not an IPv6 address"},
        {"[]:80", std::nullopt, "'' is not an IPv6 address"},
        {"[fe80::1%]:80", std::nullopt, "'fe80::1%' is not an IPv6 address"},
        {"[::1]:80:81", std::nullopt, "'[::1]:80:81': the port must be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        // Values that no case parses to, so a refused text that still wrote to the address would
        // show.
        ListenAddress address {"untouched", 1};
        std::string error;
        const bool ok = ListenAddress::parse(c.text, address, error);
        // Stops the test on a mismatch; past it, ok also means that c.parsed holds a value and may
        // be dereferenced.
        ASSERT_EQ(ok, c.parsed.has_value()) << error;
        if (ok) {
            EXPECT_EQ(address, *c.parsed);
            // What the log prints is what the option takes.
            ListenAddress again;
            // For IPv6 the brackets have to come back: the host "::1" with port 7474 must be
            // printed as "[::1]:7474", or parse would refuse it.
            ASSERT_TRUE(ListenAddress::parse(toText(address), again, error)) << toText(address);
            EXPECT_EQ(again, address);
        } else {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            EXPECT_EQ(address, (ListenAddress {"untouched", 1})) << "a refused text changes nothing";
        }
    }
}

namespace {

// A folder of the test's own for settings files.
class SettingsFolder {
public:
    // mkdtemp replaces the six X inside pattern and returns a pointer into that same string, so
    // the pattern has to be writable and path_ takes a copy.
    SettingsFolder()
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/veltrane-conf-XXXXXX";
        path_ = mkdtemp(pattern.data());
    }
    // Deleting a file needs rights on its folder, not on the file, so this also works after a test
    // has set a file's mode to 0.
    ~SettingsFolder() { std::filesystem::remove_all(path_); }
    // Each call overwrites the same veltrane.conf, so a case sees only its own text. The stream is
    // a temporary that is closed at the end of its statement, which puts the text in the file
    // before the name is returned.
    std::string write(const std::string& text) const
    {
        const std::string file = path_ + "/veltrane.conf";
        std::ofstream(file, std::ios::trunc) << text;
        return file;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

// Each case is written to a real file and read back. An accepted file is folded into one line of
// text and compared whole, so a setting that appears where none was given fails the test as well.
TEST(SettingsFile, ReadsListenAndTheTlsPairAndNamesTheLineOfAnythingElse)
{
    SettingsFolder folder;
    struct Case {
        std::string text;
        bool ok;
        std::string expected;  // ok: the listen address read ("" none) and the files; else the error after "FILE:"
    };
    // Needed for the expected text: a relative TLS name counts from the settings file's folder, so
    // "k.pem" becomes this folder plus "/k.pem", while an absolute path stays as it is.
    const std::string dir = folder.path();
    // Line numbers count blank lines too: "port" after an empty first line is reported at 2. A "#"
    // starts a comment only at the start of a line; after a value it belongs to the value and
    // spoils the address. Errors about settings that must go together name no line, which is why
    // those expected texts begin with a space, to follow "FILE:".
    const Case cases[] = {
        {"", true, "|"},
        {"# only a comment\n\n   \n", true, "|"},
        {"listen = 0.0.0.0:7474\n", true, "0.0.0.0:7474|"},
        {"  listen=[::]:9000  \r\n", true, "[::]:9000|"},
        {"tls-cert = /etc/v/c.pem\ntls-key = k.pem\n", true, "|/etc/v/c.pem " + dir + "/k.pem"},
        {"listen = 127.0.0.1:1\n# tls-cert = c.pem\n", true, "127.0.0.1:1|"},
        {"listen 127.0.0.1:1\n", false, "1: expected name = value"},
        {"\nport = 7474\n", false, "2: unknown setting 'port'"},
        {"listen = 127.0.0.1:1\nlisten = 127.0.0.1:2\n", false, "2: listen is given more than once"},
        {"listen =\n", false, "1: listen needs a value"},
        {"listen = localhost:7474\n", false, "1: listen: 'localhost' is not an IPv4 address"},
        {"listen = 127.0.0.1:7474 # the loopback\n", false, "1: listen: '127.0.0.1:7474 # the loopback'"},
        {"tls-cert = c.pem\n", false, " tls-cert and tls-key go together"},
        {"origins = https://studio.example:7474, http://192.0.2.7\n", true,
         "|origins https://studio.example:7474 http://192.0.2.7"},
        {"origins = https://studio.example/page\n", false, "1: origins: 'https://studio.example/page' is not an origin"},
        {"origins = studio.example\n", false, "1: origins: 'studio.example' is not an origin"},
        {"origins = http://a.example,\n", false, "1: origins: '' is not an origin"},
        {"registry = http://192.0.2.10:8010\n", true, "| registry http://192.0.2.10:8010"},
        {"registry = http://192.0.2.10:8010/x-nmos\n", false, "1: registry: 'http://192.0.2.10:8010/x-nmos' is not"},
        {"registry = 192.0.2.10\n", false, "1: registry: '192.0.2.10' is not"},
        {"registry = dns-sd\n", true, "| registry dns-sd"},
        {"registry = dns-sd-any\n", true, "| registry dns-sd-any"},
        {"registry = dns-sd-all\n", false, "1: registry: 'dns-sd-all' is not"},
        {"osc-listen = 0.0.0.0:9000\nosc-allow = 192.0.2.20, 192.0.2.0/28, 2001:db8::/64\n", true,
         "| osc 0.0.0.0:9000 from 192.0.2.20 192.0.2.0/28 2001:db8::/64"},
        {"osc-listen = 0.0.0.0:9000\n", false, " osc-listen needs osc-allow"},
        {"osc-listen = 0.0.0.0:9000\nosc-allow = studio-tablet\n", false, "2: osc-allow: 'studio-tablet' is not"},
        {"osc-listen = 0.0.0.0:9000\nosc-allow = 192.0.2.0/33\n", false, "2: osc-allow: '192.0.2.0/33' is not"},
        {"osc-allow = 192.0.2.0/\n", false, "1: osc-allow: '192.0.2.0/' is not"},
        {"ndi-groups = Studio A, public\nndi-extra-ips = 192.0.2.30\nndi-discovery-servers = 192.0.2.5, "
         "192.0.2.6:5959\n",
         true, "| groups Studio A,public ips 192.0.2.30 servers 192.0.2.5,192.0.2.6:5959"},
        {"ndi-groups = Studio/A\n", false, "1: ndi-groups: 'Studio/A' is not a group name"},
        {"ndi-discovery-servers = discovery.studio\n", false, "1: ndi-discovery-servers: 'discovery.studio' is not"},
        {"ndi-extra-ips = 192.0.2.30:0\n", false, "1: ndi-extra-ips: '192.0.2.30:0' is not"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = folder.write(c.text);
        RemoteOptions options;
        // Serves both outcomes: a refused file must leave it as it is, and an accepted one without
        // tls-cert must clear it, or it would turn up in the text built below.
        options.tlsCertificate = "untouched";
        std::string error;
        ASSERT_EQ(readSettingsFile(file, options, error), c.ok) << error;
        if (c.ok) {
            std::string read = (options.listen ? toText(*options.listen) : "") + "|" +
                                     (options.tlsCertificate.empty() ? "" : options.tlsCertificate + " " + options.tlsKey);
            // The first origin goes right after the bar without a space, unlike the parts added
            // further down, and the expected texts follow that.
            for (size_t i = 0; i < options.origins.size(); ++i)
                read += (i == 0 ? "origins " : " ") + options.origins[i];
            if (options.oscListen)
                read += " osc " + toText(*options.oscListen) + " from";
            for (const std::string& allowed : options.oscAllow)
                read += " " + allowed;
            // Adds a space, the name and the items joined by commas, or nothing for an empty list.
            // "ndi-groups = Studio A, public" becomes " groups Studio A,public": the space inside
            // a name stays and the one after the comma goes.
            const auto list = [&read](const char* name, const std::vector<std::string>& items) {
                for (size_t i = 0; i < items.size(); ++i)
                    read += (i == 0 ? std::string(" ") + name + " " : std::string(",")) + items[i];
            };
            list("groups", options.ndiGroups);
            list("ips", options.ndiExtraIps);
            list("servers", options.ndiDiscoveryServers);
            if (!options.registry.empty())
                read += " registry " + options.registry;
            EXPECT_EQ(read, c.expected);
        } else {
            // expected starts right after the colon that follows the file's name, either with a
            // line number or with the space of an error that has none.
            EXPECT_EQ(error.rfind(file + ":" + c.expected, 0), 0u) << error;
            EXPECT_EQ(options.tlsCertificate, "untouched") << "a refused file changes nothing";
        }
    }
}

// Separates a file that does not exist, which is normal and sets nothing, from a path that exists
// but cannot be read as settings.
TEST(SettingsFile, NoFileIsNoSettingButAFolderOrAnUnreadableFileIsAnError)
{
    SettingsFolder folder;
    RemoteOptions options;
    std::string error;
    EXPECT_TRUE(readSettingsFile(folder.path() + "/absent.conf", options, error)) << error;
    EXPECT_FALSE(options.listen.has_value());

    // The folder itself is passed as the settings file.
    EXPECT_FALSE(readSettingsFile(folder.path(), options, error));
    EXPECT_EQ(error, folder.path() + ": not a file");

    // The text is valid, so only the mode set next can make the read fail.
    const std::string file = folder.write("listen = 127.0.0.1:1\n");
    ::chmod(file.c_str(), 0);
    // Root reads whatever the mode says.
    if (::geteuid() != 0) {
        EXPECT_FALSE(readSettingsFile(file, options, error));
        EXPECT_EQ(error, file + ": Permission denied");
    }
}

// Checks chooseRemote alone, which combines options already parsed; no file is read and no port
// opened.
TEST(RemoteChoice, TheCommandLineWinsTheWindowListensOnlyWhenToldAndHeadlessAtTheLoopbackDefault)
{
    const ListenAddress fileAddress {"0.0.0.0", 9000};
    const ListenAddress lineAddress {"::1", 9001};
    const RemoteOptions none;
    // The values go by position: address, certificate, key and origins, then six settings this
    // test leaves empty. A member added to RemoteOptions in front of these would shift them.
    const RemoteOptions file {fileAddress, "f.pem", "f.key", {"https://f.example"}, {}, {}, {}, {}, {}, {}};
    // Has the file's certificate but no address, to show that TLS files alone do not make the
    // window listen.
    const RemoteOptions fileTlsOnly {std::nullopt, "f.pem", "f.key", {}, {}, {}, {}, {}, {}, {}};
    // An address without TLS files, so the file's pair has to come through beside the line's
    // address.
    const RemoteOptions line {lineAddress, "", "", {}, {}, {}, {}, {}, {}, {}};
    const RemoteOptions lineTls {std::nullopt, "l.pem", "l.key", {}, {}, {}, {}, {}, {}, {}};
    const ListenAddress fallback {"127.0.0.1", 7474};
    struct Case {
        const char* name;
        bool headless;
        // References to the options declared above, which therefore have to outlive the table.
        const RemoteOptions& file;
        const RemoteOptions& line;
        bool enabled;
        ListenAddress listen;
        std::string certificate;
    };
    const Case cases[] = {
        {"window, nothing asked", false, none, none, false, fallback, ""},
        {"window, TLS files alone", false, fileTlsOnly, lineTls, false, fallback, "l.pem"},
        {"window, the file asks", false, file, none, true, fileAddress, "f.pem"},
        {"window, the line asks", false, none, line, true, lineAddress, ""},
        {"window, the line's address, the file's TLS", false, file, line, true, lineAddress, "f.pem"},
        {"headless, nothing asked", true, none, none, true, fallback, ""},
        {"headless, the file", true, file, none, true, fileAddress, "f.pem"},
        {"headless, the line's TLS pair over the file's", true, file, lineTls, true, fileAddress, "l.pem"},
        {"headless, the line's address", true, fileTlsOnly, line, true, lineAddress, "f.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteChoice choice = chooseRemote(c.headless, c.file, c.line);
        EXPECT_EQ(choice.enabled, c.enabled);
        EXPECT_EQ(choice.listen, c.listen);
        EXPECT_EQ(choice.tlsCertificate, c.certificate);
        // The key's name is derived from the certificate's first letter: "l.pem" expects "l.key".
        // A certificate from one source with a key from the other would fail here.
        EXPECT_EQ(choice.tlsKey, c.certificate.empty() ? "" : c.certificate.substr(0, 1) + ".key");
        // The pages' origins are the file's alone.
        EXPECT_EQ(choice.origins, c.file.origins);
    }
}

// Runs the built program once per case. The arguments have to be judged before any window or
// listener is set up, so each run ends by itself.
TEST(CommandLine, HelpVersionAndABadOptionEndTheProgramWithoutAWindow)
{
    // No display: a window would fail to open.
    unsetenv("DISPLAY");
    // Both variables are removed, since a desktop may offer X11, Wayland or the two together; the
    // started program is meant to find neither.
    unsetenv("WAYLAND_DISPLAY");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string starts;
    };
    // Exit code 0 goes with an answer that was asked for, 2 with a command line that was refused.
    // The version text is joined at compile time from the VELTRANE_VERSION macro, so it follows
    // the build.
    const Case cases[] = {
        {{"--help"}, 0, "Usage: veltrane [OPTION]..."},
        {{"--version"}, 0, "Veltrane " VELTRANE_VERSION "\n"},
        {{"--frobnicate"}, 2, "veltrane: unknown option --frobnicate"},
        {{"--headless", "--listen", "192.0.2.7"}, 2, "veltrane: --listen: '192.0.2.7' has no port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Both streams are collected, so the same check serves the help text and the error
        // messages, whichever stream they are written to.
        TestProcess app("veltrane", c.args, TestProcess::Collect::OutputAndErrors);
        EXPECT_EQ(app.wait(20s), c.code);
        EXPECT_EQ(app.output().rfind(c.starts, 0), 0u) << app.output();
    }
}

// merged works on texts alone: it takes the user's configuration, puts the network settings in and
// gives the new text, so no file is needed here.
TEST(NdiConfigFile, TheUsersOwnFileIsKeptWithTheDiscoveryServersGroupsAndAddressesPutIn)
{
    // In order: discovery servers, groups, extra addresses. Each list becomes one string joined by
    // commas, and the groups are written twice, for receiving and for sending.
    const NdiConfigFile::Network network {{"192.0.2.5", "192.0.2.6:5959"}, {"Studio A", "public"}, {"192.0.2.30"}};
    struct Case {
        const char* name;
        std::string user;
        bool ok;
        std::string expected;  // ok: the file, compact; else a part of the reason
    };
    // An empty text stands for no file and is accepted, unlike broken JSON or an array. Keys that
    // are not being set survive, such as "machinename" and "other", while the user's own
    // "discovery" is replaced. A "networks" that is not an object gives way to a new one.
    const Case cases[] = {
        {"no file of the user's", "", true,
         R"({"groups":{"recv":"Studio A,public","send":"Studio A,public"},)"
         R"("networks":{"discovery":"192.0.2.5,192.0.2.6:5959","ips":"192.0.2.30"}})"},
        {"the machine name and other networks' keys kept, the discovery replaced",
         R"({"ndi":{"machinename":"STUDIO-7"},"networks":{"discovery":"198.51.100.1","other":1}})", true,
         R"({"groups":{"recv":"Studio A,public","send":"Studio A,public"},"ndi":{"machinename":"STUDIO-7"},)"
         R"("networks":{"discovery":"192.0.2.5,192.0.2.6:5959","ips":"192.0.2.30","other":1}})"},
        {"a networks that is not an object", R"({"networks":"x"})", true,
         R"({"groups":{"recv":"Studio A,public","send":"Studio A,public"},)"
         R"("networks":{"discovery":"192.0.2.5,192.0.2.6:5959","ips":"192.0.2.30"}})"},
        {"broken JSON", "{\"ndi\":", false, "not a JSON object"},
        {"an array", "[]", false, "not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        std::string error;
        ASSERT_EQ(NdiConfigFile::merged(c.user, network, out, error), c.ok) << error;
        // The result is parsed and dumped again, so its spacing does not matter. nlohmann::json
        // keeps keys sorted, which is why the expected texts list "groups", "ndi" and "networks"
        // in that order.
        if (c.ok)
            EXPECT_EQ(nlohmann::json::parse(out).dump(), c.expected);
        else
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}
