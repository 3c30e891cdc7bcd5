// The application's command line: its own options, taken out before Qt sees the rest.
#pragma once

#include "RemoteOptions.h"

#include <string>

// Main thread, before anything is started.
class CommandLine {
public:
    enum class Outcome { Run, Help, Version, Error };

    // Takes the application's options out of argv and leaves Qt's (and, after --webEngineArgs,
    // the web engine's) in place. An option of neither kind, or a stray argument, is an error.
    Outcome parse(int& argc, char** argv);

    bool verbose() const { return verbose_; }
    const std::string& ndiLibrary() const { return ndiLibrary_; }
    // The engine and the remote interface without a window, a display or the web engine.
    bool headless() const { return headless_; }
    // The remote-access tokens' commands, each run alone and then the program ends:
    // --show-token (the first administrator token, printed when it is made now),
    // --make-token NAME [--role ROLE], --list-tokens, --revoke-token NAME.
    struct TokenCommand {
        enum class Kind { None, Show, Make, List, Revoke } kind = Kind::None;
        std::string name;
        std::string role;  // Make: view, operate or admin; operate when not given
    };
    const TokenCommand& tokenCommand() const { return token_; }
    bool showToken() const { return token_.kind == TokenCommand::Kind::Show; }
    // --listen, --tls-cert and --tls-key; the certificate and key both or neither.
    const RemoteOptions& remote() const { return remote_; }
    // What was wrong, for Outcome::Error.
    const std::string& error() const { return error_; }

    static std::string helpText();
    static std::string versionText();

private:
    // --name VALUE or --name=VALUE at argv[i] (i moves past a separate value): 1 taken,
    // 0 not this option, -1 an error.
    int takeValue(const char* name, int argc, char** argv, int& i, std::string& value);

    bool verbose_ = false;
    bool headless_ = false;
    TokenCommand token_;
    RemoteOptions remote_;
    std::string ndiLibrary_;
    std::string error_;
};
