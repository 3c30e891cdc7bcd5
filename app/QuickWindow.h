// The window module's implementation: a Qt Quick window holding the web engine's view of the
// routing page (resources/main.qml), and the file dialogs.
#pragma once

#include "WindowModule.h"

// Main thread (WindowModule's order).
class QuickWindow final : public WindowModule {
public:
    std::unique_ptr<QCoreApplication> makeApplication(int& argc, char** argv) override;
    std::unique_ptr<QObject> prepareWindow() override;
    void showWindow(QObject& window, const QHash<QString, QObject*>& pageObjects) override;
    QString askForFile(bool save) override;
};
