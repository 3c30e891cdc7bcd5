// Discovery: the NDI sources on the network, without this engine's own senders, and their
// channel counts.
#include "input/NDISourceFinder.h"

#include <QtCore/QDebug>
#include <QtCore/QString>
#include <QtNetwork/QHostInfo>

#include <iostream>

namespace {

// Audio probe waits: a source known to carry audio gets longer to show it.
constexpr uint32_t kAudioWaitKnownMs = 1000;
constexpr uint32_t kAudioWaitUnknownMs = 100;
constexpr uint32_t kVideoWaitMs = 1000;
// A peer that connects and drops over and over must not hold a pass forever: after this many
// status changes in a row the probe counts as one that brought nothing.
constexpr int kMaxStatusChanges = 16;

std::string upperBytes(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

}  // namespace

NDISourceFinder::NDISourceFinder()
{
    localHostName = upperBytes(QHostInfo::localHostName().toStdString());
    NDIlib_find_create_t settings;
    settings.show_local_sources = true;
    settings.p_groups = nullptr;
    settings.p_extra_ips = nullptr;
    findInstance = NDIlib_find_create_v3(&settings);
}

NDISourceFinder::~NDISourceFinder()
{
    destroyFinder();
}

void NDISourceFinder::destroyFinder()
{
    if (findInstance) {
        NDIlib_find_destroy(findInstance);
        findInstance = nullptr;
    }
}

bool NDISourceFinder::splitName(const std::string& fullName, std::string& machine,
                                std::string& inner)
{
    const size_t open = fullName.find('(');
    const size_t close = fullName.find(')');
    if (open == std::string::npos || close == std::string::npos)
        return false;
    // The character in front of the parenthesis is the separating space, whatever it is.
    machine = upperBytes(fullName.substr(0, open > 0 ? open - 1 : 0));
    // A ")" in front of the first "(" leaves no inner part, which names no sender.
    inner = close > open ? fullName.substr(open + 1, close - open - 1) : std::string();
    return true;
}

bool NDISourceFinder::isOwnSender(const std::string& fullName)
{
    std::string machine;
    std::string inner;
    if (!splitName(fullName, machine, inner) || machine != localHostName || !listener)
        return false;
    std::unique_lock<std::mutex> model = listener->lockModel();
    const SenderChannelMappings& senders = listener->getChannelMappings();
    return senders.find(inner) != senders.end();
}

void NDISourceFinder::finderPass(NDIRx& rx, NDIRx::Snapshot snapshot)
{
    // Discovery, and the report of a changed set.
    if (isProgramRunning.load(std::memory_order_acquire)) {
        uint32_t count = 0;
        const NDIlib_source_t* found =
            findInstance ? NDIlib_find_get_current_sources_v2(findInstance, &count) : nullptr;
        std::set<std::string> seen;
        for (uint32_t i = 0; found && i < count; ++i) {
            const char* name = found[i].p_ndi_name;
            qDebug().noquote() << QString::fromUtf8(name ? name : "");
            if (!name || !*name)
                continue;
            const std::string fullName(name);
            std::string machine;
            std::string inner;
            if (!splitName(fullName, machine, inner) || isOwnSender(fullName))
                continue;
            seen.insert(fullName);
        }
        if (seen != sources) {
            std::cerr << "set changed" << std::endl;
            std::lock_guard<std::mutex> lock(mutex);
            sources = std::move(seen);
            if (listener && isProgramRunning.load(std::memory_order_acquire))
                listener->sourceListChanged(sources);
        }
    }

    // The known names, changed or not.
    std::string known;
    for (const auto& name : sources)
        known += name + '\n';
    std::cerr << known << std::flush;

    // Channel counts of the snapshot's names.
    for (const auto& [name, channels] : snapshot) {
        if (rx.stopRequested.load(std::memory_order_acquire))
            return;
        if (sources.find(name) == sources.end()) {
            if (NDIRx::Listener* report = rx.getListener())
                report->updateSourceChannelCounts(name, -1);
            continue;
        }
        probe(rx, name, channels);
    }
}

void NDISourceFinder::probe(NDIRx& rx, const std::string& name, int32_t known)
{
    NDIRx::Listener* const reportTo = rx.getListener();
    const auto report = [&](int channels) {
        if (reportTo)
            reportTo->updateSourceChannelCounts(name, channels);
    };
    const auto stopped = [&] { return rx.stopRequested.load(std::memory_order_acquire); };

    NDIlib_recv_create_v3_t settings;
    settings.source_to_connect_to.p_ndi_name = name.c_str();
    settings.source_to_connect_to.p_url_address = nullptr;
    settings.color_format = NDIlib_recv_color_format_UYVY_BGRA;
    settings.bandwidth = NDIlib_recv_bandwidth_highest;
    settings.allow_video_fields = true;
    settings.p_ndi_recv_name = nullptr;
    NDIlib_recv_instance_t receiver = NDIlib_recv_create_v4(&settings);

    // Audio probe: true when the probe is finished and the video probe is skipped.
    const auto audioProbe = [&]() -> bool {
        const uint32_t waitMs = known > 0 ? kAudioWaitKnownMs : kAudioWaitUnknownMs;
        for (int changes = 0;; ++changes) {
            NDIlib_frame_type_e type = NDIlib_frame_type_none;
            NDIlib_audio_frame_v3_t audio;
            if (!stopped() && changes < kMaxStatusChanges)
                type = NDIlib_recv_capture_v3(receiver, nullptr, &audio, nullptr, waitMs);
            if (type == NDIlib_frame_type_status_change)
                continue;
            if (type == NDIlib_frame_type_audio) {
                const int n = audio.no_channels;
                NDIlib_recv_free_audio_v3(receiver, &audio);
                if (n >= 0) {
                    if (n == known)
                        return n != 0;
                    if (n == 0)
                        return false;
                    report(n);
                    return true;
                }
                // A negative count from a peer is no audio at all.
            }
            if (known > 0)
                report(-1);
            return false;
        }
    };

    if (!audioProbe()) {
        for (int changes = 0;; ++changes) {
            NDIlib_frame_type_e type = NDIlib_frame_type_none;
            NDIlib_video_frame_v2_t video;
            if (!stopped() && changes < kMaxStatusChanges)
                type = NDIlib_recv_capture_v2(receiver, &video, nullptr, nullptr, kVideoWaitMs);
            if (type == NDIlib_frame_type_status_change)
                continue;
            if (type == NDIlib_frame_type_video) {
                if (known != 0)
                    report(0);
                NDIlib_recv_free_video_v2(receiver, &video);
            } else if (known != -1) {
                report(-1);
            }
            break;
        }
    }
    NDIlib_recv_destroy(receiver);
}
