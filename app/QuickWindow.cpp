// The window module: built as libveltrane-window.so, loaded by the executable to show a window.
#include "QuickWindow.h"

#include "RenderingChoice.h"

#include <QApplication>
#include <QByteArray>
#include <QFileDialog>
#include <QIcon>
#include <QPixmapCache>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlWebChannel>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QUrl>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

namespace {

constexpr const char* kWindowTitle = "Veltrane";
constexpr const char* kWindowIcon = ":/assets/veltrane.ico";
constexpr const char* kMainQml = "qrc:/main.qml";
constexpr const char* kDialogTitle = "Open File";
constexpr const char* kDialogFolder = "/home";
constexpr const char* kDialogFilter = "Config file (*.vltrnc)";

// What Qt and the web engine say once at every start when drawing in software: that there is no
// GL, as chosen. They would read as faults in the log.
constexpr const char* kExpectedWithoutGl[] = {
    "QXcbIntegration: Cannot create platform OpenGL context, neither GLX nor EGL are enabled",
    "No suitable graphics backend found",
};

QtMessageHandler previousHandler = nullptr;

void dropExpectedWithoutGl(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg) {
        for (const char* expected : kExpectedWithoutGl) {
            if (message.trimmed() == QLatin1String(expected))
                return;
        }
    }
    previousHandler(type, context, message);
}

}  // namespace

std::unique_ptr<QCoreApplication> QuickWindow::makeApplication(int& argc, char** argv)
{
    const RenderingChoice choice =
        RenderingChoice::choose(qEnvironmentVariable("QSG_RHI_BACKEND").toStdString(),
                                qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").toStdString());
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(choice.chromiumSwitches()));
    if (choice.software()) {
        // The web engine makes a shared GL context at start whatever draws; with no GL
        // integration that costs nothing, where it would otherwise load the GPU driver.
        if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
            qputenv("QT_XCB_GL_INTEGRATION", "none");
        previousHandler = qInstallMessageHandler(dropExpectedWithoutGl);
    }
    QtWebEngineQuick::initialize();
    if (choice.software()) {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, false);
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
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

void QuickWindow::showWindow(QObject& window, const QHash<QString, QObject*>& pageObjects)
{
    auto* engine = qobject_cast<QQmlApplicationEngine*>(&window);
    // The channel lives with the window's engine; the web view of the window file takes it.
    auto* channel = new QQmlWebChannel(engine);
    for (auto object = pageObjects.begin(); object != pageObjects.end(); ++object)
        channel->registerObject(object.key(), object.value());
    engine->rootContext()->setContextProperty(QStringLiteral("routingChannel"), channel);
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
