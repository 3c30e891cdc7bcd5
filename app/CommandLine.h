// The application's command line: its own options, taken out before Qt sees the rest.
#pragma once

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
    // What was wrong, for Outcome::Error.
    const std::string& error() const { return error_; }

    static std::string helpText();
    static std::string versionText();

private:
    bool verbose_ = false;
    std::string ndiLibrary_;
    std::string error_;
};
