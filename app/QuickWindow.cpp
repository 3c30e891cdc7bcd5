// The window module: built as libveltrane-window.so, loaded by the executable to show a window.
#include "QuickWindow.h"

#include <QApplication>
#include <QFileDialog>
#include <QIcon>
#include <QPixmapCache>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QUrl>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

namespace {

constexpr const char* kWindowTitle = "Veltrane";
constexpr const char* kWindowIcon = ":/assets/veltrane.ico";
constexpr const char* kMainQml = "qrc:/main.qml";
constexpr const char* kDialogTitle = "Open File";
constexpr const char* kDialogFolder = "/home";
constexpr const char* kDialogFilter = "Config file (*.vltrnc)";

}  // namespace

std::unique_ptr<QCoreApplication> QuickWindow::makeApplication(int& argc, char** argv)
{
    QtWebEngineQuick::initialize();
    auto app = std::make_unique<QApplication>(argc, argv);
    QApplication::setWindowIcon(QIcon(QString::fromLatin1(kWindowIcon)));
    return app;
}

std::unique_ptr<QObject> QuickWindow::prepareWindow()
{
    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->rootContext()->setContextProperty(QStringLiteral("TITLE"), QString::fromLatin1(kWindowTitle));
    const QUrl url(QString::fromLatin1(kMainQml));
    QObject::connect(
        engine.get(), &QQmlApplicationEngine::objectCreated, QCoreApplication::instance(),
        [url](QObject* object, const QUrl objectUrl) {
            if (!object && url == objectUrl)
                QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);
    return engine;
}

void QuickWindow::showWindow(QObject& window, QObject& bridge)
{
    auto* engine = qobject_cast<QQmlApplicationEngine*>(&window);
    engine->rootContext()->setContextProperty(QStringLiteral("qmlWrapper"), &bridge);
    engine->load(QUrl(QString::fromLatin1(kMainQml)));
}

QString QuickWindow::askForFile(bool save)
{
    const QString title = QString::fromLatin1(kDialogTitle);
    const QString folder = QString::fromLatin1(kDialogFolder);
    const QString filter = QString::fromLatin1(kDialogFilter);
    const QString path = save ? QFileDialog::getSaveFileName(nullptr, title, folder, filter)
                              : QFileDialog::getOpenFileName(nullptr, title, folder, filter);
    // Each dialog draws its icons anew under cache keys no later dialog asks for, so the
    // process-wide pixmap cache would fill towards its 10 MB limit over days of loads. Nothing
    // else in the window draws from it: empty it once the dialog has gone.
    QPixmapCache::clear();
    return path;
}

extern "C" __attribute__((visibility("default"))) WindowModule* veltrane_window_module()
{
    static QuickWindow window;
    return &window;
}
