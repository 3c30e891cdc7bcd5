// Video pass-through: senders carry the pictures of one source each, optionally delayed.
#include "transport/VideoRunner.h"

#include "records/AVFramesContainer.h"
#include "records/NDISenderData.h"
#include "records/SenderData.h"

#include <chrono>
#include <thread>
#include <utility>

namespace {

// Clears servedSender however the pass ends, so a waiting thread is never left spinning.
class ServedSenderReset {
public:
    ServedSenderReset(std::mutex& mutex, std::string& served) : mutex_(mutex), served_(served) {}
    ~ServedSenderReset()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        served_.clear();
    }
    ServedSenderReset(const ServedSenderReset&) = delete;
    ServedSenderReset& operator=(const ServedSenderReset&) = delete;

private:
    std::mutex& mutex_;
    std::string& served_;
};

}  // namespace

VideoRunner::VideoRunner(SenderRecords& senders, SourceTable& sources)
    : _ndiSendersData(senders), _sources(sources),
      videoTask(false, "vltrn-video")
{
}

VideoRunner::~VideoRunner()
{
    videoTask.wait();
}

void VideoRunner::runVideo()
{
    // A pass still running is left to finish; the first block after it starts the next one.
    if (!videoTask.waitFor(std::chrono::nanoseconds(0)))
        return;

    // The snapshots stand for the senders' video sources, as the queue step last left them.
    // Receivers are made by the housekeeping thread (the receive step asks for them); here a
    // video source's synchroniser is only handed to its container.
    bool pictures = false;
    for (SourceSlot& record : _sources.list()) {
        if (!record.videoSourceSnapshot || !record.active || !record.frameSync)
            continue;
        if (auto* container = dynamic_cast<AVFramesContainer*>(record.container.get())) {
            container->frameSync.store(record.frameSync, std::memory_order_release);
            pictures = true;
        }
    }
    // Without a source whose pictures are received a pass would find nothing to send: its
    // thread is not woken.
    if (!pictures)
        return;

    videoTask.start(&VideoRunner::passJob, this);
}

void VideoRunner::waitForPass()
{
    videoTask.wait();
}

bool VideoRunner::passRunning()
{
    return !videoTask.waitFor(std::chrono::nanoseconds(0));
}

std::unique_lock<std::mutex> VideoRunner::lockOutside(const std::string& sender)
{
    std::unique_lock<std::mutex> lock(videoMutex);
    // An empty name is never served: servedSender is empty between senders.
    while (!sender.empty() && servedSender == sender) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    return lock;
}

void VideoRunner::releaseHeldPictures(const std::string& sender)
{
    const auto record = _ndiSendersData.find(sender);
    if (record == _ndiSendersData.end() || !record->second)
        return;
    DelayBuffer& delay = record->second->delayBuffer;
    std::lock_guard<std::mutex> ring(delay.ringMutex);
    delay.releaseVideo();
}

void VideoRunner::passJob(void* self, size_t, size_t)
{
    static_cast<VideoRunner*>(self)->videoPass();
}

void VideoRunner::videoPass()
{
    ServedSenderReset reset(videoMutex, servedSender);
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(videoMutex);
        // Names are assigned over the previous pass's strings, which keeps their storage.
        for (const auto& entry : _ndiSendersData) {
            if (count < passSenders.size())
                passSenders[count] = entry.first;
            else
                passSenders.push_back(entry.first);
            ++count;
        }
    }

    for (size_t i = 0; i < count; ++i) {
        const std::string& name = passSenders[i];
        NDISenderData* sender = nullptr;
        AVFramesContainer* container = nullptr;
        NDIlib_framesync_instance_t sync = nullptr;
        {
            // Every lookup happens under the mutex that insertions and erasures take; the
            // record and container stay put afterwards (the senders' map and the slots hold them
            // by pointer, and this sender's entries are not erased while it is served).
            std::lock_guard<std::mutex> lock(videoMutex);
            servedSender = name;
            const auto record = _ndiSendersData.find(name);
            // A sender the library would not make takes no pictures: they would go nowhere.
            // "Monitor" has none either: it plays on the sound card.
            if (record == _ndiSendersData.end() || !record->second || !record->second->sendInstance ||
                record->second->videoSource.empty())
                continue;
            container = dynamic_cast<AVFramesContainer*>(_sources.container(record->second->videoSource));
            if (container == nullptr)
                continue;
            sync = container->frameSync.load(std::memory_order_acquire);
            if (sync == nullptr)
                continue;
            sender = record->second.get();
        }

        NDIlib_video_frame_v2_t& picture = container->videoFrame;
        if (picture.p_data)
            NDIlib_framesync_free_video(sync, &picture);
        NDIlib_video_frame_v2_t captured;
        NDIlib_framesync_capture_video(sync, &captured, NDIlib_frame_format_type_progressive);
        picture = captured;
        if (picture.timecode == 0 || picture.timecode == sender->videoFrame.timecode)
            continue;
        // This picture is this sender's from now on: the next passes send it no more.
        sender->videoFrame.timecode = picture.timecode;

        sender->delayedVideoFrameSync = sync;
        // The picture to send now, and the synchroniser it must go back to.
        NDIlib_framesync_instance_t outgoingSync = sync;
        DelayBuffer& delay = sender->delayBuffer;
        const double seconds = delay.delaySeconds.load(std::memory_order_acquire);
        // Only this thread writes the rate and the ring's delay, so they are compared unlocked.
        const bool rateChanged =
            picture.frame_rate_N != delay.frameRateN || picture.frame_rate_D != delay.frameRateD;
        const bool delayChanged = seconds != delay.videoRingSeconds;
        if (rateChanged || delayChanged || seconds < 0.0) {
            // Pictures being taken back from the ring hold the lock: this one goes out
            // undelayed and the ring is seen to at the next picture.
            std::unique_lock<std::mutex> ring(delay.ringMutex, std::try_to_lock);
            if (ring.owns_lock()) {
                if (rateChanged) {
                    delay.frameRateN = picture.frame_rate_N;
                    delay.frameRateD = picture.frame_rate_D;
                }
                if (delayChanged || (rateChanged && seconds < 0.0))
                    delay.resetVideoRing(seconds);
                if (seconds < 0.0 && delay.videoReady.load(std::memory_order_acquire) &&
                    delay.videoRingLength != 0 && delay.videoRingLength <= delay.videoRing.size()) {
                    delay.videoIndex = (delay.videoIndex + 1) % delay.videoRingLength;
                    std::swap(picture, delay.videoRing[delay.videoIndex]);
                    std::swap(outgoingSync, delay.videoRingSync[delay.videoIndex]);
                }
            }
        }

        if (picture.p_data) {
            NDIlib_send_send_video_v2(sender->sendInstance, &picture);
            NDIlib_framesync_free_video(outgoingSync, &picture);
        }
        picture.p_data = nullptr;
        picture.timecode = 0;
    }
}
