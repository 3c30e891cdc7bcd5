// NDI discovery's settings kept in veltrane.conf: read again and rewritten there for the next
// start, with the file's own rules (RemoteOptions), its other lines, comments and permissions kept.
#pragma once

#include "ui/DiscoverySettings.h"

#include <string>

// GUI thread (the main thread of --headless), made once the settings file has been read.
class DiscoverySettingsFile : public DiscoverySettings {
public:
    DiscoverySettingsFile(std::string path, Lists inForce);

    Lists inForce() const override { return inForce_; }
    Result forNextStart(Lists& out) const override;
    // Written beside the file and renamed over it, so that a start never reads half of one; a
    // file that is a link is written where it points.
    Result save(const Lists& lists) override;

    // The file's text with the three settings replaced where they stand (added at the end when
    // new, taken out when empty). Pure, for tests.
    static std::string edited(const std::string& text, const Lists& lists);

private:
    const std::string path_;
    const Lists inForce_;
};
