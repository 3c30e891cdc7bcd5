// SIGINT and SIGTERM turned into a flag the tools' loops poll, so they end cleanly.
#pragma once

// install() from the main thread before any other thread starts; requested() from any thread.
class StopSignal {
public:
    static void install();
    static bool requested();
};
