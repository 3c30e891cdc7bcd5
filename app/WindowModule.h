// What the executable asks of the window module (libveltrane-window.so). The module alone links
// Qt's GUI, widgets, QML and the web engine, so that --headless loads none of them: the
// executable opens it only to show a window (WindowModuleLoader).
#pragma once

#include <QHash>
#include <QString>

#include <memory>

class QCoreApplication;
class QObject;

// Main thread only, in this order: makeApplication, prepareWindow, showWindow; askForFile while
// the event loop runs. The executable owns what it returns and never unloads the module.
class WindowModule {
public:
    virtual ~WindowModule() = default;

    // Before any other Qt object: how the window and the web engine draw, then the application
    // object (a QApplication: the file dialogs are widgets).
    virtual std::unique_ptr<QCoreApplication> makeApplication(int& argc, char** argv) = 0;
    // The window's QML engine, made before the bridge so that it outlives it, as the page does;
    // the event loop ends with -1 if the window file cannot be made.
    virtual std::unique_ptr<QObject> prepareWindow() = 0;
    // Makes the window's web channel, publishes the page's objects on it under their names (the
    // page's script finds them there) and opens the window. A page object may go before the
    // window: the channel lets go of it when it is destroyed.
    virtual void showWindow(QObject& window, const QHash<QString, QObject*>& pageObjects) = 0;
    // A modal dialog for a mapping file to open or to save as; empty when it is cancelled.
    virtual QString askForFile(bool save) = 0;
};

// The module's one exported function: its interface, which lives as long as the process.
extern "C" {
using WindowModuleEntry = WindowModule* (*)();
}
constexpr const char* kWindowModuleEntry = "veltrane_window_module";
constexpr const char* kWindowModuleFile = "libveltrane-window.so";
