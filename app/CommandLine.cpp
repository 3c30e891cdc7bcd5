// The application's command line.
#include "CommandLine.h"

#include "NdiLibrary.h"

#include <cstring>
#include <set>

namespace {

// Qt's own options (QGuiApplication, QApplication), with and without a value.
const std::set<std::string> kQtOptionsWithValue = {
    "-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry",
    "-qwindowicon", "-qwindowtitle", "-session", "-display", "-geometry", "-style",
    "-stylesheet", "-name", "-title", "-visual"};
// Matched against the whole argument, so "-reverse" passes while "-reverse=1" is not a flag and
// ends as an unknown option.
const std::set<std::string> kQtFlags = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};

}  // namespace

// Tries one option at argv[i]. Because 0 means "not this option", parse() can offer the same
// argument to one name after another until a call answers 1 or -1. On 1, i stands on the last
// argument used, so the loop's own ++i goes on to the next one. On -1, error_ is set and value is
// left as it was.
int CommandLine::takeValue(const char* name, int argc, char** argv, int& i, std::string& value)
{
    const std::string arg = argv[i];
    const std::string option = name;
    std::string given;
    if (arg == option) {
        // A separate value may not begin with "-", so "--tls-key --verbose" reports a missing
        // value instead of taking the next option as a file name. A value that really begins with
        // a dash has to be written as --name=VALUE.
        if (i + 1 >= argc || argv[i + 1][0] == '\0' || argv[i + 1][0] == '-') {
            error_ = option + " needs a value";
            return -1;
        }
        given = argv[++i];
    } else if (arg.rfind(option + "=", 0) == 0) {
        // Only the text after the first "=" following the name is cut off, so a value may hold
        // further "=" signs: "--tls-key=a=b" gives "a=b".
        given = arg.substr(option.size() + 1);
        if (given.empty()) {
            error_ = option + " needs a value";
            return -1;
        }
    } else {
        return 0;
    }
    // An empty value stands for "not given yet". That works because both branches above refuse
    // empty values, and it requires the caller to pass the same string for every occurrence of an
    // option.
    if (!value.empty()) {
        error_ = option + " is given more than once";
        return -1;
    }
    value = given;
    return 1;
}

// Walks argv once and compacts it in place: what belongs to Qt or the web engine is copied down to
// argv[out], the application's own options are skipped. Checks that involve several options wait
// until after the loop, so the options may come in any order. On Outcome::Error argc keeps its
// value from the loop and argv may be partly rewritten, so the arguments should not be handed on.
CommandLine::Outcome CommandLine::parse(int& argc, char** argv)
{
    // Has to run first: the loop below has no branch for the NDI library option and would refuse
    // it as unknown.
    if (!NdiLibrary::takeOption(argc, argv, ndiLibrary_, error_))
        return Outcome::Error;
    Outcome outcome = Outcome::Run;
    std::string listen;
    // Next free slot; argv[0], the program's name, stays. Each step copies at most as many
    // arguments as it has consumed, so out never passes i and no unread argument is overwritten.
    // With "veltrane --verbose -style fusion", "-style" moves to argv[1], "fusion" to argv[2], and
    // out ends at 3.
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--webEngineArgs") {
            // Everything from here on is the web engine's.
            while (i < argc)
                argv[out++] = argv[i++];
            break;
        }
        // Help does not end the loop: a wrong option after it still makes the outcome an error.
        if (arg == "-h" || arg == "--help") {
            outcome = Outcome::Help;
            continue;
        }
        if (arg == "--version") {
            // Help wins over the version in either order: "--help --version" stays Help here, and
            // "--version --help" is overwritten above.
            if (outcome != Outcome::Help)
                outcome = Outcome::Version;
            continue;
        }
        if (arg == "--verbose") {
            verbose_ = true;
            continue;
        }
        if (arg == "--headless") {
            headless_ = true;
            continue;
        }
        using Kind = TokenCommand::Kind;
        // Records which token command was asked for and refuses a second, different one. The same
        // kind twice passes here; for commands with a name, the check on token_.name below catches
        // the repetition. arg is a copy, so the message names the right option even after
        // takeValue() has moved i.
        const auto tokenKind = [this, &arg](Kind kind) {
            if (token_.kind != Kind::None && token_.kind != kind) {
                error_ = arg.substr(0, arg.find('=')) + " goes alone: one token command at a time";
                return false;
            }
            token_.kind = kind;
            return true;
        };
        if (arg == "--show-token" || arg == "--list-tokens") {
            if (!tokenKind(arg == "--show-token" ? Kind::Show : Kind::List))
                return Outcome::Error;
            continue;
        }
        // Fresh for each argument, so takeValue()'s own check for a repeated option cannot fire
        // for the two commands that use it. "--make-token a --make-token b" is caught by
        // token_.name instead.
        std::string tokenName;
        int taken = takeValue("--make-token", argc, argv, i, tokenName);
        if (taken > 0 && !tokenKind(Kind::Make))
            return Outcome::Error;
        if (taken == 0) {
            taken = takeValue("--revoke-token", argc, argv, i, tokenName);
            if (taken > 0 && !tokenKind(Kind::Revoke))
                return Outcome::Error;
        }
        if (taken > 0) {
            if (!token_.name.empty()) {
                error_ = "one token at a time";
                return Outcome::Error;
            }
            token_.name = tokenName;
            continue;
        }
        // From here each attempt is made only while taken is 0. A 1 or a -1 falls through the
        // remaining ones untouched and is dealt with once, below.
        if (taken == 0)
            taken = takeValue("--role", argc, argv, i, token_.role);
        if (taken == 0)
            taken = takeValue("--listen", argc, argv, i, listen);
        if (taken == 0)
            taken = takeValue("--tls-cert", argc, argv, i, remote_.tlsCertificate);
        if (taken == 0)
            taken = takeValue("--tls-key", argc, argv, i, remote_.tlsKey);
        if (taken < 0)
            return Outcome::Error;
        if (taken > 0)
            continue;
        // For "-style=fusion" name is "-style" and hasValue is true. Without "=", find() gives
        // npos, name is the whole argument and hasValue is false.
        const std::string name = arg.substr(0, arg.find('='));
        const bool hasValue = name.size() != arg.size();
        if (kQtFlags.count(arg) || (kQtOptionsWithValue.count(name) && hasValue) ||
            arg.rfind("-qmljsdebugger=", 0) == 0) {
            argv[out++] = argv[i];
            continue;
        }
        // The separate form takes two arguments. Unlike takeValue(), it accepts whatever follows,
        // a leading dash included, since judging the value is left to Qt.
        if (kQtOptionsWithValue.count(arg)) {
            if (i + 1 >= argc) {
                error_ = arg + " needs a value";
                return Outcome::Error;
            }
            argv[out++] = argv[i++];
            argv[out++] = argv[i];
            continue;
        }
        error_ = arg.rfind('-', 0) == 0 ? "unknown option " + arg : "unexpected argument " + arg;
        return Outcome::Error;
    }
    // An empty string means --listen was not given, and remote_.listen then keeps its default.
    if (!listen.empty()) {
        ListenAddress address;
        std::string reason;
        if (!ListenAddress::parse(listen, address, reason)) {
            error_ = "--listen: " + reason;
            return Outcome::Error;
        }
        remote_.listen = address;
    }
    // Checked after the loop so that --role may stand before or after --make-token. The comparison
    // is exact: "Admin" is refused.
    if (!token_.role.empty()) {
        if (token_.kind != TokenCommand::Kind::Make) {
            error_ = "--role goes with --make-token";
            return Outcome::Error;
        }
        if (token_.role != "view" && token_.role != "operate" && token_.role != "admin") {
            error_ = "--role: view, operate or admin";
            return Outcome::Error;
        }
    }
    // Filled in after the check above, which would otherwise see a role with every token command.
    // For the other commands the role stays empty.
    if (token_.kind == TokenCommand::Kind::Make && token_.role.empty())
        token_.role = "operate";
    // takeValue() never stores an empty value, so empty means not given, and unequal emptiness
    // means exactly one of the two was named.
    if (remote_.tlsCertificate.empty() != remote_.tlsKey.empty()) {
        error_ = "--tls-cert and --tls-key go together: give both or neither";
        return Outcome::Error;
    }
    // Only a successful parse shortens the caller's argc. The closing null keeps the convention
    // that argv[argc] is null; out is at most the old argc, so that slot exists.
    argc = out;
    argv[argc] = nullptr;
    return outcome;
}

// Nothing ties this text to parse(): an option added or changed there has to be changed here by
// hand.
std::string CommandLine::helpText()
{
    return "Usage: veltrane [OPTION]...\n"
           "Routes audio channels between NDI streams: any channel of any source on the network to\n"
           "any channel of the senders it publishes, with a delay per sender and one source's\n"
           "video. The sender \"Monitor\" plays on this machine's default output device.\n"
           "\n"
           "Options:\n"
           "  --ndi-library PATH  use this NDI library and no other (also VELTRANE_NDI_LIBRARY);\n"
           "                      by default the vendor's NDI runtime when it is installed, else\n"
           "                      the built-in runtime\n"
           "  --verbose           write debug lines to the log as well\n"
           "  --headless          run without a window, a display or the web engine: the\n"
           "                      engine and the remote interface only\n"
           "  --listen ADDRESS:PORT\n"
           "                      serve the remote interface there (192.0.2.7:7474, [::1]:7474;\n"
           "                      port 0 picks a free one); without it the window has none and\n"
           "                      --headless listens on 127.0.0.1:7474\n"
           "  --tls-cert FILE     serve the remote interface over TLS with this certificate (PEM)\n"
           "  --tls-key FILE      and this private key (PEM); both or neither\n"
           "  --show-token        make the first remote-access token (an administrator's, named\n"
           "                      \"admin\") when there is none, print it and exit; tokens are\n"
           "                      kept as hashes, so one made before is not shown again\n"
           "  --make-token NAME [--role view|operate|admin]\n"
           "                      make a remote-access token (operate by default), print it once\n"
           "                      and exit; a running instance takes it at once\n"
           "  --list-tokens       print the tokens' names and roles and exit\n"
           "  --revoke-token NAME revoke a token and exit; a running instance closes what it\n"
           "                      opened at once\n"
           "  -h, --help          show this help and exit\n"
           "  --version           show the version and exit\n"
           "\n"
           "Qt's own options (-platform, -style, ...) are passed on to Qt. The routing is kept in\n"
           "~/.local/share/Tolvex/Veltrane/sendersChannelMappings.vltrnc. The settings file\n"
           "~/.config/Tolvex/Veltrane/veltrane.conf may hold \"listen = ADDRESS:PORT\",\n"
           "\"tls-cert = FILE\", \"tls-key = FILE\" and \"origins = URL, ...\" (the pages'\n"
           "origins accepted) lines; the command line wins over it. \"registry = URL\" names\n"
           "the NMOS registry to register with, \"registry = dns-sd\" finds one (docs/nmos.md).\n"
           "\"osc-listen =\n"
           "ADDRESS:PORT\" with \"osc-allow = ADDRESS[/BITS], ...\" serve OSC (docs/osc.md);\n"
           "\"ndi-groups\", \"ndi-extra-ips\" and \"ndi-discovery-servers\" set NDI discovery\n"
           "(docs/network.md). The tokens are kept, as hashes, in\n"
           "~/.config/Tolvex/Veltrane/remote-tokens.\n";
}

std::string CommandLine::versionText()
{
    // The std::string in front makes both "+" string concatenations, whatever character literal
    // the macro holds.
    return std::string("Veltrane ") + VELTRANE_VERSION + "\n";
}
