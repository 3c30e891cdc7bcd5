// The remote interface's place in the application: its files in the configuration folder, the
// access token, and the server started on the bridge in both modes.
#pragma once

#include "RemoteOptions.h"

#include <QObject>
#include <QString>

#include <memory>

class EngineBridge;

// GUI thread (the main thread in --headless), before or beside the engine.
namespace RemoteInterface {

// ~/.config/Tolvex/Veltrane ($XDG_CONFIG_HOME/Tolvex/Veltrane), and the two files kept there.
QString configurationFolder();
QString settingsFilePath();
QString tokenFilePath();

// Whether this build has a server to start (the remote/ library was there to link).
bool builtIn();

// The token from its file; `mayWrite`: made (mode 0600) when there is none, and replaced when
// others could read it. Never with a service running, whose token is the one it read at its
// start. False with a reason.
bool loadToken(QString* token, QString* error, bool mayWrite);

// Starts the server on the bridge and returns it, listening (the server logs where); null with a
// reason when it cannot listen. The bridge outlives what this returns.
std::unique_ptr<QObject> start(EngineBridge& bridge, const RemoteChoice& choice, QString* error);

}  // namespace RemoteInterface
