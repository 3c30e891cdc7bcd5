// Entry point: the single-instance guard, the window on the routing page, the bridge that builds
// the engine, and the teardown that saves the routing.
#include "CommandLine.h"
#include "NdiLibrary.h"
#include "RunGuard.h"
#include "ui/QMLWrapper.h"

#include <QApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QSocketNotifier>
#include <QString>
#include <QUrl>
#include <QtGlobal>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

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
constexpr const char* kWindowTitle = "Veltrane";
constexpr const char* kWindowIcon = ":/assets/veltrane.ico";
constexpr const char* kMainQml = "qrc:/main.qml";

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

    installStopSignals();

    RunGuard guard(QString::fromLatin1(kInstanceKey));
    if (!guard.claimInstance()) {
        qWarning("Another instance is running");
        return 0;
    }

    QtWebEngineQuick::initialize();
    QApplication app(argc, argv);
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
        QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &app, [] {
            drainStopPipe();
            QCoreApplication::quit();
        });
    }

    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("TITLE"), QString::fromLatin1(kWindowTitle));
    QApplication::setWindowIcon(QIcon(QString::fromLatin1(kWindowIcon)));

    const QUrl url(QString::fromLatin1(kMainQml));
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreated, &app,
        [url](QObject* object, const QUrl objectUrl) {
            if (!object && url == objectUrl)
                QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);

    QMLWrapper wrapper;
    engine.rootContext()->setContextProperty(QStringLiteral("qmlWrapper"), &wrapper);
    engine.load(url);
    return QApplication::exec();
}
