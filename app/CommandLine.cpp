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
const std::set<std::string> kQtFlags = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};

}  // namespace

CommandLine::Outcome CommandLine::parse(int& argc, char** argv)
{
    if (!NdiLibrary::takeOption(argc, argv, ndiLibrary_, error_))
        return Outcome::Error;
    Outcome outcome = Outcome::Run;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--webEngineArgs") {
            // Everything from here on is the web engine's.
            while (i < argc)
                argv[out++] = argv[i++];
            break;
        }
        if (arg == "-h" || arg == "--help") {
            outcome = Outcome::Help;
            continue;
        }
        if (arg == "--version") {
            if (outcome != Outcome::Help)
                outcome = Outcome::Version;
            continue;
        }
        if (arg == "--verbose") {
            verbose_ = true;
            continue;
        }
        const std::string name = arg.substr(0, arg.find('='));
        const bool hasValue = name.size() != arg.size();
        if (kQtFlags.count(arg) || (kQtOptionsWithValue.count(name) && hasValue) ||
            arg.rfind("-qmljsdebugger=", 0) == 0) {
            argv[out++] = argv[i];
            continue;
        }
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
    argc = out;
    argv[argc] = nullptr;
    return outcome;
}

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
           "  -h, --help          show this help and exit\n"
           "  --version           show the version and exit\n"
           "\n"
           "Qt's own options (-platform, -style, ...) are passed on to Qt. The routing is kept in\n"
           "~/.local/share/Tolvex/Veltrane/sendersChannelMappings.vltrnc.\n";
}

std::string CommandLine::versionText()
{
    return std::string("Veltrane ") + VELTRANE_VERSION + "\n";
}
