// The project's runtime as an NDI library: the public C interface, each function handed to the
// runtime object behind its handle. Only these names are exported from libveltrane-ndi.so.
#include "NdiTypes.h"

#include "runtime/AudioFrameSync.h"
#include "runtime/FinderInstance.h"
#include "runtime/FrameSyncInstance.h"
#include "runtime/LatencyTrace.h"
#include "runtime/ReceiverInstance.h"
#include "runtime/SenderInstance.h"

// Exposes the runtime objects through C functions. A handle points to a struct that derives from
// the runtime object or, for senders, owns it, so a call mostly checks for null and forwards.
// Create functions allocate the struct and the matching destroy deletes it; a frame synchroniser
// is also attached after construction and detached before deletion. The synchroniser and the
// sender work on version 2 audio records, so version 3 ones are converted on the way in or out,
// while the receiver is handed either record directly.
#define VELTRANE_NDI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A version 3 frame of planar float as the version 2 record the runtime works with.
NDIlib_audio_frame_v2_t planarFrame(const NDIlib_audio_frame_v3_t& v3)
{
    // No samples are copied: the result points into the caller's buffer and is usable only as long
    // as that is. The FourCC is dropped unread, so a caller that may get another layout has to
    // check it first.
    NDIlib_audio_frame_v2_t frame;
    frame.sample_rate = v3.sample_rate;
    frame.no_channels = v3.no_channels;
    frame.no_samples = v3.no_samples;
    frame.timecode = v3.timecode;
    frame.p_data = reinterpret_cast<float*>(v3.p_data);
    frame.channel_stride_in_bytes = v3.channel_stride_in_bytes;
    frame.p_metadata = v3.p_metadata;
    frame.timestamp = v3.timestamp;
    return frame;
}

}  // namespace

// Null groups are passed on as they are, since GroupList::parse turns them into "public".
struct NDIlib_find_instance_type : ndirt::FinderInstance {
    explicit NDIlib_find_instance_type(const char* groups) : ndirt::FinderInstance(ndirt::GroupList::parse(groups)) {}
};

struct NDIlib_recv_instance_type : ndirt::ReceiverInstance {
    explicit NDIlib_recv_instance_type(const NDIlib_recv_create_v3_t& settings)
        : ndirt::ReceiverInstance(settings)
    {
    }
};

// Construction only stores the link to the receiver's side; frames start to flow with the separate
// attach() in NDIlib_framesync_create.
struct NDIlib_framesync_instance_type : ndirt::FrameSyncInstance {
    explicit NDIlib_framesync_instance_type(ndirt::ReceiverInstance* receiver)
        : ndirt::FrameSyncInstance(receiver)
    {
    }
};

// Holds the sender by pointer because SenderInstance::create can come back empty. A handle is made
// only around a real sender, so the functions below test the handle and then use the sender
// without another check.
struct NDIlib_send_instance_type {
    std::unique_ptr<ndirt::SenderInstance> sender;
};

VELTRANE_NDI_EXPORT bool NDIlib_initialize()
{
    return true;
}

// Does nothing: finders, receivers, synchronisers and senders that still exist are untouched, and
// each needs its own destroy call.
VELTRANE_NDI_EXPORT void NDIlib_destroy() {}

VELTRANE_NDI_EXPORT const char* NDIlib_version()
{
    // A string literal, valid for as long as the library is loaded; the caller must not free it.
    return "Veltrane NDI runtime 1.0.0";
}

// Marks the library as the project's own: the loader asks for this name.
VELTRANE_NDI_EXPORT const char* veltrane_ndi_runtime()
{
    return "1.0.0";
}

// Groups are honoured; extra addresses are not needed: every sender this runtime reaches is in
// the same registry.
VELTRANE_NDI_EXPORT NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* p_create_settings)
{
    return new NDIlib_find_instance_type(p_create_settings ? p_create_settings->p_groups : nullptr);
}

VELTRANE_NDI_EXPORT void NDIlib_find_destroy(NDIlib_find_instance_t p_instance)
{
    delete p_instance;
}

VELTRANE_NDI_EXPORT const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t p_instance,
                                                          uint32_t* p_no_sources)
{
    // The count is zeroed along with the null result, so a caller that loops by the count alone
    // reads nothing.
    if (!p_instance) {
        if (p_no_sources)
            *p_no_sources = 0;
        return nullptr;
    }
    return p_instance->currentSources(p_no_sources);
}

VELTRANE_NDI_EXPORT bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms)
{
    // Without a finder this returns false at once and does not wait out the timeout.
    return p_instance && p_instance->waitForChange(timeout_in_ms);
}

VELTRANE_NDI_EXPORT NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* p_create_settings)
{
    // Null settings stand for a default-constructed record.
    return new NDIlib_recv_instance_type(p_create_settings ? *p_create_settings
                                                           : NDIlib_recv_create_v3_t());
}

VELTRANE_NDI_EXPORT void NDIlib_recv_destroy(NDIlib_recv_instance_t p_instance)
{
    // A synchroniser made on this receiver keeps a plain pointer to it, so destroy the
    // synchroniser first.
    delete p_instance;
}

VELTRANE_NDI_EXPORT NDIlib_frame_type_e NDIlib_recv_capture_v2(NDIlib_recv_instance_t p_instance,
                                           NDIlib_video_frame_v2_t* p_video_data,
                                           NDIlib_audio_frame_v2_t* p_audio_data,
                                           NDIlib_metadata_frame_t*, uint32_t timeout_in_ms)
{
    if (!p_instance)
        return NDIlib_frame_type_error;
    // Audio can go out in either of two record versions; the null takes the place of the version 3
    // one. The metadata parameter has no name and is never written.
    return p_instance->capture(p_video_data, p_audio_data, nullptr, timeout_in_ms);
}

VELTRANE_NDI_EXPORT NDIlib_frame_type_e NDIlib_recv_capture_v3(NDIlib_recv_instance_t p_instance,
                                           NDIlib_video_frame_v2_t* p_video_data,
                                           NDIlib_audio_frame_v3_t* p_audio_data,
                                           NDIlib_metadata_frame_t*, uint32_t timeout_in_ms)
{
    if (!p_instance)
        return NDIlib_frame_type_error;
    // As in the version 2 capture, with the two audio arguments swapped in role.
    return p_instance->capture(p_video_data, nullptr, p_audio_data, timeout_in_ms);
}

VELTRANE_NDI_EXPORT void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t p_instance,
                               const NDIlib_video_frame_v2_t* p_video_data)
{
    // The data pointer alone identifies the buffer, so p_data must come back just as capture gave
    // it. The record is const and still holds that pointer afterwards.
    if (p_instance && p_video_data)
        p_instance->release(p_video_data->p_data);
}

VELTRANE_NDI_EXPORT void NDIlib_recv_free_audio_v2(NDIlib_recv_instance_t p_instance,
                               const NDIlib_audio_frame_v2_t* p_audio_data)
{
    if (p_instance && p_audio_data)
        p_instance->release(p_audio_data->p_data);
}

VELTRANE_NDI_EXPORT void NDIlib_recv_free_audio_v3(NDIlib_recv_instance_t p_instance,
                               const NDIlib_audio_frame_v3_t* p_audio_data)
{
    if (p_instance && p_audio_data)
        p_instance->release(p_audio_data->p_data);
}

// The capture functions above hand out no metadata, so there is nothing to give back.
VELTRANE_NDI_EXPORT void NDIlib_recv_free_metadata(NDIlib_recv_instance_t, const NDIlib_metadata_frame_t*) {}

// Frames received and dropped since the receiver was made; zeros without a receiver.
VELTRANE_NDI_EXPORT void NDIlib_recv_get_performance(NDIlib_recv_instance_t p_instance,
                                                     NDIlib_recv_performance_t* p_total,
                                                     NDIlib_recv_performance_t* p_dropped)
{
    // Either pointer may be null here, and is then skipped.
    if (!p_instance) {
        if (p_total)
            *p_total = NDIlib_recv_performance_t();
        if (p_dropped)
            *p_dropped = NDIlib_recv_performance_t();
        return;
    }
    p_instance->performance(p_total, p_dropped);
}

VELTRANE_NDI_EXPORT int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t p_instance)
{
    return p_instance ? p_instance->connections() : 0;
}

VELTRANE_NDI_EXPORT NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t p_receiver)
{
    // The null handle returned here is accepted by the other synchroniser functions, whose
    // captures then give an empty record.
    if (!p_receiver)
        return nullptr;
    auto* instance = new NDIlib_framesync_instance_type(p_receiver);
    // From here on the receiver's thread may call in, so any further setup of the instance belongs
    // above this line.
    instance->attach();
    return instance;
}

VELTRANE_NDI_EXPORT void NDIlib_framesync_destroy(NDIlib_framesync_instance_t p_instance)
{
    if (!p_instance)
        return;
    // The receiver's calls must end before the destructor starts, or a frame could reach members
    // that are already gone.
    p_instance->detach();
    delete p_instance;
}

VELTRANE_NDI_EXPORT void NDIlib_framesync_capture_audio(NDIlib_framesync_instance_t p_instance,
                                    NDIlib_audio_frame_v2_t* p_audio_data, int sample_rate,
                                    int no_channels, int no_samples)
{
    if (!p_audio_data)
        return;
    if (!p_instance) {
        *p_audio_data = NDIlib_audio_frame_v2_t();
        // Set whatever the default record says, so that a caller looping over the channels touches
        // no samples.
        p_audio_data->no_channels = 0;
        return;
    }
    p_instance->captureAudio(*p_audio_data, sample_rate, no_channels, no_samples);
}

VELTRANE_NDI_EXPORT void NDIlib_framesync_free_audio(NDIlib_framesync_instance_t p_instance,
                                 NDIlib_audio_frame_v2_t* p_audio_data)
{
    if (p_instance && p_audio_data)
        p_instance->freeAudio(*p_audio_data);
}

// The same samples in the version 3 record.
VELTRANE_NDI_EXPORT void NDIlib_framesync_capture_audio_v2(NDIlib_framesync_instance_t p_instance,
                                                           NDIlib_audio_frame_v3_t* p_audio_data,
                                                           int sample_rate, int no_channels,
                                                           int no_samples)
{
    if (!p_audio_data)
        return;
    NDIlib_audio_frame_v2_t frame;
    // Going through the version 2 function brings its null handling along: without an instance,
    // the caller gets a record with no channels.
    NDIlib_framesync_capture_audio(p_instance, &frame, sample_rate, no_channels, no_samples);
    *p_audio_data = NDIlib_audio_frame_v3_t();
    p_audio_data->sample_rate = frame.sample_rate;
    p_audio_data->no_channels = frame.no_channels;
    p_audio_data->no_samples = frame.no_samples;
    p_audio_data->timecode = frame.timecode;
    // The same buffer under another pointer type, still on loan from the synchroniser until it is
    // freed through either version's free function.
    p_audio_data->p_data = reinterpret_cast<uint8_t*>(frame.p_data);
    p_audio_data->channel_stride_in_bytes = frame.channel_stride_in_bytes;
    p_audio_data->timestamp = frame.timestamp;
}

VELTRANE_NDI_EXPORT void NDIlib_framesync_free_audio_v2(NDIlib_framesync_instance_t p_instance,
                                                        NDIlib_audio_frame_v3_t* p_audio_data)
{
    if (!p_instance || !p_audio_data)
        return;
    // freeAudio takes a version 2 record, so a temporary carries the pointer back. Whatever it
    // changes there does not reach the caller's record, which is therefore reset separately below;
    // a stale pointer would otherwise remain in it.
    NDIlib_audio_frame_v2_t frame = planarFrame(*p_audio_data);
    p_instance->freeAudio(frame);
    *p_audio_data = NDIlib_audio_frame_v3_t();
}

VELTRANE_NDI_EXPORT void NDIlib_framesync_capture_video(NDIlib_framesync_instance_t p_instance,
                                    NDIlib_video_frame_v2_t* p_video_data,
                                    NDIlib_frame_format_type_e)
{
    if (!p_video_data)
        return;
    // Without an instance the caller still gets a defined record instead of whatever was in its
    // memory. The format argument has no name and no effect in either case.
    if (!p_instance) {
        *p_video_data = NDIlib_video_frame_v2_t();
        p_video_data->timecode = 0;
        return;
    }
    p_instance->captureVideo(*p_video_data);
}

VELTRANE_NDI_EXPORT void NDIlib_framesync_free_video(NDIlib_framesync_instance_t p_instance,
                                 NDIlib_video_frame_v2_t* p_video_data)
{
    if (p_instance && p_video_data)
        p_instance->freeVideo(*p_video_data);
}

VELTRANE_NDI_EXPORT NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* p_create_settings)
{
    auto sender = ndirt::SenderInstance::create(p_create_settings ? *p_create_settings
                                                                  : NDIlib_send_create_t());
    // Failure to create shows as a null handle, and the sender functions below accept that as
    // doing nothing or returning zero, false or null.
    if (!sender)
        return nullptr;
    return new NDIlib_send_instance_type {std::move(sender)};
}

VELTRANE_NDI_EXPORT void NDIlib_send_destroy(NDIlib_send_instance_t p_instance)
{
    // The struct's unique_ptr destroys the sender with it; a null handle is harmless to delete.
    delete p_instance;
}

VELTRANE_NDI_EXPORT void NDIlib_send_send_audio_v2(NDIlib_send_instance_t p_instance,
                               const NDIlib_audio_frame_v2_t* p_audio_data)
{
    if (!p_instance || !p_audio_data)
        return;
    // Tested here as well as inside note(), so that the clock is read only while the trace runs.
    // The event is noted before sendAudio, so its time leaves out the sending itself. The handle's
    // address becomes the event's id, which keeps one sender's events together.
    if (ndirt::LatencyTrace::enabled())
        ndirt::LatencyTrace::note(ndirt::LatencyTrace::kSend, p_instance, p_audio_data->p_data,
                                  p_audio_data->no_samples, p_audio_data->sample_rate,
                                  std::chrono::steady_clock::now());
    p_instance->sender->sendAudio(*p_audio_data);
}

// Version 3 audio: only planar float exists, so other layouts are not sent.
VELTRANE_NDI_EXPORT void NDIlib_send_send_audio_v3(NDIlib_send_instance_t p_instance,
                                                   const NDIlib_audio_frame_v3_t* p_audio_data)
{
    // planarFrame reads the data as float whatever the FourCC says, so another layout would go out
    // as wrong samples. The function returns nothing, so the caller is not told of a frame dropped
    // here.
    if (!p_instance || !p_audio_data || p_audio_data->FourCC != NDIlib_FourCC_audio_type_FLTP)
        return;
    p_instance->sender->sendAudio(planarFrame(*p_audio_data));
}

VELTRANE_NDI_EXPORT void NDIlib_send_send_video_v2(NDIlib_send_instance_t p_instance,
                               const NDIlib_video_frame_v2_t* p_video_data)
{
    if (p_instance && p_video_data)
        p_instance->sender->sendVideo(*p_video_data);
}

VELTRANE_NDI_EXPORT const NDIlib_source_t* NDIlib_send_get_source_name(NDIlib_send_instance_t p_instance)
{
    return p_instance ? p_instance->sender->source() : nullptr;
}

VELTRANE_NDI_EXPORT int NDIlib_send_get_no_connections(NDIlib_send_instance_t p_instance, uint32_t timeout_in_ms)
{
    // A null handle gives 0 immediately, whatever the timeout.
    return p_instance ? p_instance->sender->connections(timeout_in_ms) : 0;
}

// The project's own extension, looked up by name: what the sender has sent, so that a test can
// see that a receiver takes only what it asked for.
VELTRANE_NDI_EXPORT bool VLTRN_send_get_traffic(NDIlib_send_instance_t p_instance,
                                                VLTRN_send_traffic_t* p_traffic)
{
    // On false, p_traffic is left as it was.
    if (!p_instance || !p_traffic)
        return false;
    *p_traffic = p_instance->sender->traffic();
    return true;
}

// The project's own extensions for benchmarks, looked up by name in the library the engine
// loaded (a benchmark's own linked copy of the runtime is another one).
// The target of every frame synchroniser of the process from its next read, in reader blocks
// and seconds of jitter margin (AudioFrameSync::setTarget).
VELTRANE_NDI_EXPORT void VLTRN_framesync_set_target(double blocks, double margin_seconds)
{
    // The setting is static and takes no handle, so it cannot be given to one synchroniser alone.
    ndirt::AudioFrameSync::setTarget(blocks, margin_seconds);
}

// Starts (true) or stops the trace of pulses through synchronisers and senders
// (ndirt::LatencyTrace), emptied either way.
VELTRANE_NDI_EXPORT void VLTRN_latency_trace(bool on)
{
    // Take the events before calling this with false: the count goes back to 0 then, and a later
    // take returns none.
    ndirt::LatencyTrace::start(on);
}

// Copies what the trace noted since it started; returns the count.
VELTRANE_NDI_EXPORT int VLTRN_latency_trace_take(ndirt::LatencyTrace::Event* p_events, int capacity)
{
    // Taking does not empty the trace: a second call copies the same events from the beginning
    // again, not the next ones. To get them all at once, pass room for kCapacity events.
    return p_events ? ndirt::LatencyTrace::take(p_events, capacity) : 0;
}
