// Entry point: the single-instance guard, the window on the routing page (or, with --headless,
// no window at all), the bridge that builds the engine, the remote interface, and the teardown
// that saves the routing.
#include "CommandLine.h"
#include "DiscoverySettingsFile.h"
#include "NdiConfigFile.h"
#include "NdiLibrary.h"
#include "NdiNetwork.h"
#include "RemoteInterface.h"
#include "RemoteOptions.h"
#include "RunGuard.h"
#include "WindowModule.h"
#include "WindowModuleLoader.h"
#include "osc/OscServer.h"
#include "ui/DiscoveryPage.h"
#include "ui/EngineBridge.h"
#include "ui/RoutingPage.h"
#include "ui/TokenKeeper.h"
#include "ui/WindowTokens.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QtGlobal>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The same fixed text in every instance: it names the guard's segment and semaphore.
constexpr const char* kInstanceKey = "VeltraneRouting";
constexpr const char* kMessagePattern =
    "%{time process} %{appname} [%{threadid}] [%{type}] %{message} (%{file}:%{line})";

// SIGTERM, SIGINT and SIGHUP (the terminal or the session went away) end the event loop instead
// of the process, so the normal teardown runs and saves the routing. The handler may only write
// to a pipe; the event loop reads it.
int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
    errno = savedErrno;
}

void installStopSignals()
{
    // Close-on-exec: the web engine's helper processes must not inherit the pipe.
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("Cannot create the stop pipe: SIGTERM, SIGINT and SIGHUP end the process at once");
        return;
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // Started under nohup, the hang-up was asked to be ignored: it stays so.
    struct sigaction inherited {};
    if (::sigaction(SIGHUP, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
        ::sigaction(SIGHUP, &action, nullptr);
}

void drainStopPipe()
{
    char bytes[16];
    while (::read(stopPipe[0], bytes, sizeof bytes) > 0) {
    }
}

// The NDI library's lines, kept until the log format is installed.
using LibraryLines = std::vector<std::pair<NdiLibrary::Level, std::string>>;

void logLibraryLines(const LibraryLines& lines)
{
    for (const auto& [level, text] : lines) {
        const QByteArray utf8 = QByteArray::fromStdString(text);
        if (level == NdiLibrary::Level::Info)
            qInfo("%s", utf8.constData());
        else
            qWarning("%s", utf8.constData());
    }
}

// The log's format and filter, the NDI library's lines, and the stop signals' notifier: the same
// in both modes, once the application object exists.
std::unique_ptr<QSocketNotifier> startLog(const CommandLine& commandLine, const LibraryLines& libraryLines)
{
    qSetMessagePattern(QString::fromLatin1(kMessagePattern));
    // Debug lines (every known source every two seconds) are for --verbose; QT_LOGGING_RULES,
    // which Qt applies after these rules, can still turn them on or anything else off.
    QLoggingCategory::setFilterRules(commandLine.verbose() ? QStringLiteral("default.debug=true")
                                                           : QStringLiteral("default.debug=false"));
    logLibraryLines(libraryLines);

    // A stop signal that came during start-up is waiting in the pipe: the loop ends as soon as it
    // runs.
    std::unique_ptr<QSocketNotifier> stopNotifier;
    if (stopPipe[0] >= 0) {
        stopNotifier = std::make_unique<QSocketNotifier>(stopPipe[0], QSocketNotifier::Read);
        QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, QCoreApplication::instance(), [] {
            drainStopPipe();
            QCoreApplication::quit();
        });
    }
    return stopNotifier;
}

// Starts the remote interface when the choice says so. False when it was asked for and cannot
// listen.
bool startRemote(EngineBridge& bridge, const RemoteChoice& choice, DiscoverySettings& discovery,
                 std::unique_ptr<QObject>& server)
{
    if (!choice.enabled) {
        // The node is served by the remote interface: without it there is nothing to register.
        if (!choice.registry.empty())
            qWarning("The NMOS registry %s is not used: the remote interface is off (give --listen or listen =)",
                     choice.registry.c_str());
        return true;
    }
    const QByteArray where = QByteArray::fromStdString(toText(choice.listen));
    if (!RemoteInterface::builtIn()) {
        qWarning("This build has no remote interface: nothing listens on %s", where.constData());
        return true;
    }
    QString error;
    server = RemoteInterface::start(bridge, choice, discovery, &error);
    if (!server) {
        qCritical("Cannot serve the remote interface on %s: %s", where.constData(),
                  error.toLocal8Bit().constData());
        return false;
    }
    // Without TLS the token and every command cross the network as they are.
    if (choice.tlsCertificate.empty() && !QHostAddress(QString::fromStdString(choice.listen.host)).isLoopback())
        qWarning("The remote interface on %s has no TLS: keep it on a trusted network", where.constData());
    return true;
}

// Starts the OSC server when the settings file gives it an address. False when it cannot listen.
bool startOsc(EngineBridge& bridge, const RemoteOptions& file, std::unique_ptr<OscServer>& server)
{
    if (!file.oscListen)
        return true;
    OscSettings settings;
    settings.address = QHostAddress(QString::fromStdString(file.oscListen->host));
    settings.port = file.oscListen->port;
    for (const std::string& allowed : file.oscAllow) {
        const QString text = QString::fromStdString(allowed);
        settings.allowed << (text.contains('/') ? QHostAddress::parseSubnet(text)
                                                : qMakePair(QHostAddress(text), text.contains(':') ? 128 : 32));
    }
    const QByteArray where = QByteArray::fromStdString(toText(*file.oscListen));
    server = std::make_unique<OscServer>(bridge, settings);
    QString error;
    if (!server->listen(&error)) {
        qCritical("Cannot serve OSC on %s: %s", where.constData(), error.toLocal8Bit().constData());
        server.reset();
        return false;
    }
    qInfo("OSC on %s (UDP), from %zu allowed addresses", where.constData(), file.oscAllow.size());
    return true;
}

// --headless: no window, display, QML or web engine; a core application runs the engine and the
// remote interface until a stop signal.
int runHeadless(int& argc, char** argv, const CommandLine& commandLine, const LibraryLines& libraryLines,
                const RemoteChoice& remote, const RemoteOptions& file)
{
    QCoreApplication app(argc, argv);
    const std::unique_ptr<QSocketNotifier> stopNotifier = startLog(commandLine, libraryLines);
    qInfo("Running without a window");

    EngineBridge wrapper;
    // No page will say it is ready: the routing starts as it would once one had.
    wrapper.controller().setUiReady();
    // What discovery was given at this start, and the file a change is kept in for the next.
    DiscoverySettingsFile discovery(RemoteInterface::settingsFilePath().toStdString(),
                                    {file.ndiGroups, file.ndiExtraIps, file.ndiDiscoveryServers});
    std::unique_ptr<QObject> server;
    // The service cannot do its work unreachable: it ends, through the teardown, for its manager
    // to start it again.
    if (!startRemote(wrapper, remote, discovery, server))
        return 1;
    std::unique_ptr<OscServer> osc;
    if (!startOsc(wrapper, file, osc))
        return 1;
    return QCoreApplication::exec();
}

// The window: Qt's GUI, QML and the web engine come with the window module, loaded only here.
int runWindow(int& argc, char** argv, const CommandLine& commandLine, const LibraryLines& libraryLines,
              const RemoteChoice& remote, const RemoteOptions& file)
{
    std::string why;
    WindowModule* window = WindowModuleLoader::load(why);
    if (!window) {
        std::fprintf(stderr, "veltrane: cannot open the window: %s\n", why.c_str());
        return 1;
    }
    const std::unique_ptr<QCoreApplication> app = window->makeApplication(argc, argv);
    const std::unique_ptr<QSocketNotifier> stopNotifier = startLog(commandLine, libraryLines);
    const std::unique_ptr<QObject> shown = window->prepareWindow();

    EngineBridge wrapper;
    // The window's page: the only one with the machine's own file dialogs.
    RoutingPage page(wrapper, [window](RoutingPage::FileChoice choice) {
        return window->askForFile(choice == RoutingPage::FileChoice::Save);
    });
    DiscoverySettingsFile discovery(RemoteInterface::settingsFilePath().toStdString(),
                                    {file.ndiGroups, file.ndiExtraIps, file.ndiDiscoveryServers});
    // Asked for, but not there: the window is still of use without it.
    std::unique_ptr<QObject> server;
    startRemote(wrapper, remote, discovery, server);
    std::unique_ptr<OscServer> osc;
    startOsc(wrapper, file, osc);
    // Token management is the window's alone: published here, never on a browser page's channel.
    const std::unique_ptr<TokenKeeper> keeper = RemoteInterface::tokenKeeper();
    std::unique_ptr<WindowTokens> tokens;
    QHash<QString, QObject*> objects{{QString::fromLatin1(RoutingPage::kChannelName), &page}};
    if (keeper) {
        tokens = std::make_unique<WindowTokens>(*keeper);
        objects.insert(QString::fromLatin1(WindowTokens::kChannelName), tokens.get());
    }
    // The discovery settings' dialog is the window's alone too: a browser's page has the JSON
    // API, behind its administrator's check.
    DiscoveryPage discoveryPage(discovery);
    objects.insert(QString::fromLatin1(DiscoveryPage::kChannelName), &discoveryPage);
    window->showWindow(*shown, objects);
    return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char* argv[])
{
    CommandLine commandLine;
    switch (commandLine.parse(argc, argv)) {
    case CommandLine::Outcome::Help:
        std::fputs(CommandLine::helpText().c_str(), stdout);
        return 0;
    case CommandLine::Outcome::Version:
        std::fputs(CommandLine::versionText().c_str(), stdout);
        return 0;
    case CommandLine::Outcome::Error:
        std::fprintf(stderr, "veltrane: %s\nTry 'veltrane --help' for more information.\n",
                     commandLine.error().c_str());
        return 2;
    case CommandLine::Outcome::Run:
        break;
    }
    using TokenKind = CommandLine::TokenCommand::Kind;
    if (const CommandLine::TokenCommand& token = commandLine.tokenCommand(); token.kind != TokenKind::None) {
        const int kind = token.kind == TokenKind::Show   ? RemoteInterface::kShowToken
                         : token.kind == TokenKind::Make ? RemoteInterface::kMakeToken
                         : token.kind == TokenKind::List ? RemoteInterface::kListTokens
                                                         : RemoteInterface::kRevokeToken;
        return RemoteInterface::runTokenCommand(kind, token.name, token.role);
    }

    // The settings file, read before anything starts: one it cannot take is an error, like a bad
    // option, rather than a remote interface silently somewhere else.
    RemoteOptions fileOptions;
    std::string settingsError;
    if (!readSettingsFile(RemoteInterface::settingsFilePath().toStdString(), fileOptions, settingsError)) {
        std::fprintf(stderr, "veltrane: %s\n", settingsError.c_str());
        return 2;
    }
    const RemoteChoice remote = chooseRemote(commandLine.headless(), fileOptions, commandLine.remote());

    // Discovery beyond this network: groups and extra addresses go to the library with each finder
    // and sender; discovery servers only through the vendor's configuration file, made before the
    // library is loaded, since it reads the file when it starts.
    const auto joined = [](const std::vector<std::string>& items) {
        std::string out;
        for (const std::string& item : items)
            out += (out.empty() ? "" : ",") + item;
        return out;
    };
    NdiNetwork::set({joined(fileOptions.ndiGroups), joined(fileOptions.ndiExtraIps)});
    if (!fileOptions.ndiDiscoveryServers.empty()) {
        const std::string folder = RemoteInterface::configurationFolder().toStdString() + "/ndi";
        std::string error;
        QDir().mkpath(RemoteInterface::configurationFolder());
        if (!NdiConfigFile::install(folder, {fileOptions.ndiDiscoveryServers, fileOptions.ndiGroups, fileOptions.ndiExtraIps},
                                    error)) {
            std::fprintf(stderr, "veltrane: cannot hand the discovery servers to the NDI runtime: %s\n", error.c_str());
            return 2;
        }
    }

    // The NDI library comes next: one named on the command line that cannot be used ends the
    // program before anything is started.
    LibraryLines libraryLines;
    const bool libraryLoaded = NdiLibrary::load(
        NdiLibrary::Search::fromEnvironment(commandLine.ndiLibrary()),
        [&libraryLines](NdiLibrary::Level level, const std::string& text) {
            if (level == NdiLibrary::Level::Error)
                std::fprintf(stderr, "veltrane: %s\n", text.c_str());
            else
                libraryLines.emplace_back(level, text);
        });
    if (!libraryLoaded)
        return 1;
    if (!fileOptions.ndiGroups.empty() || !fileOptions.ndiExtraIps.empty() || !fileOptions.ndiDiscoveryServers.empty()) {
        libraryLines.emplace_back(NdiLibrary::Level::Info,
                                  "NDI discovery: groups " + (fileOptions.ndiGroups.empty() ? "public" : joined(fileOptions.ndiGroups)) +
                                      "; extra addresses " + (fileOptions.ndiExtraIps.empty() ? "none" : joined(fileOptions.ndiExtraIps)) +
                                      "; discovery servers " +
                                      (fileOptions.ndiDiscoveryServers.empty() ? "none" : joined(fileOptions.ndiDiscoveryServers)));
        if (NdiLibrary::current().isBuiltIn() && !fileOptions.ndiDiscoveryServers.empty())
            libraryLines.emplace_back(NdiLibrary::Level::Warning,
                                      "The built-in NDI runtime reaches this machine only: the discovery servers are for "
                                      "the vendor's runtime");
    }

    installStopSignals();

    RunGuard guard(QString::fromLatin1(kInstanceKey));
    if (!guard.claimInstance()) {
        // Not a success: a service manager or a script that started this one must see that it
        // does not run.
        qWarning("Another instance is running");
        return 1;
    }

    if (commandLine.headless())
        return runHeadless(argc, argv, commandLine, libraryLines, remote, fileOptions);
    return runWindow(argc, argv, commandLine, libraryLines, remote, fileOptions);
}
