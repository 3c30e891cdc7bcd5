// How the window draws and which of the web engine's processes it starts, chosen from the
// environment before Qt starts.
#pragma once

#include <string>

// The window holds one page of lists and meters, which a software rasteriser draws at the same
// cost as a GPU path: drawing in software keeps the GPU driver (Mesa's llvmpipe alone is about
// 50 MiB resident) out of the process, and the web engine then needs no GL either. The web engine
// also starts no zygote without a sandbox, which only serves helpers this window never starts.
// QSG_RHI_BACKEND (Qt's own choice of GPU interface) asks for the GPU path back.
class RenderingChoice {
public:
    // rhiBackend and userSwitches: QSG_RHI_BACKEND and QTWEBENGINE_CHROMIUM_FLAGS as set (empty
    // when not).
    static RenderingChoice choose(const std::string& rhiBackend, const std::string& userSwitches);

    bool software() const { return software_; }
    // QTWEBENGINE_CHROMIUM_FLAGS to set: the application's switches, then the user's, so that a
    // user's switch with a value wins (the web engine keeps a switch's last value).
    const std::string& chromiumSwitches() const { return switches_; }

private:
    bool software_ = true;
    std::string switches_;
};
