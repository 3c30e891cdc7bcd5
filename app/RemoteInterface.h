// The remote interface's place in the application: its files in the configuration folder, the
// access token, and the server started on the bridge in both modes.
#pragma once

#include "RemoteOptions.h"

#include <QObject>
#include <QString>

#include <memory>
#include <string>

class DiscoverySettings;
class EngineBridge;
class TokenKeeper;

// GUI thread (the main thread in --headless), before or beside the engine.
namespace RemoteInterface {

// ~/.config/Tolvex/Veltrane ($XDG_CONFIG_HOME/Tolvex/Veltrane), and the files kept there: the
// settings, the tokens' store and the single token of earlier versions (taken into the store).
QString configurationFolder();
QString settingsFilePath();
QString tokenStorePath();
QString legacyTokenFilePath();

// Whether this build has a server to start (the remote/ library was there to link).
bool builtIn();

// --show-token, --make-token, --list-tokens, --revoke-token: prints (a new token alone on the
// last line, for scripts to take) and returns the exit code. Safe beside a running instance,
// which reads the store again when it moves.
int runTokenCommand(int kind, const std::string& name, const std::string& role);
enum TokenCommandKind { kShowToken = 1, kMakeToken, kListTokens, kRevokeToken };

// The window's keeper of the tokens' store (the folder made the user's alone first); null when
// this build has no remote interface.
std::unique_ptr<TokenKeeper> tokenKeeper();

// Starts the server on the bridge and returns it, listening (the server logs where); null with a
// reason when it cannot listen. The bridge and the discovery settings (served to its clients)
// outlive what this returns.
std::unique_ptr<QObject> start(EngineBridge& bridge, const RemoteChoice& choice, DiscoverySettings& discovery,
                               QString* error);

}  // namespace RemoteInterface
