// The library boundary's operations, each handed to the runtime object behind its handle.
#include "NdiLib.h"

#include "runtime/FinderInstance.h"
#include "runtime/FrameSyncInstance.h"
#include "runtime/ReceiverInstance.h"
#include "runtime/SenderInstance.h"

struct NDIlib_find_instance_type : ndirt::FinderInstance {};

struct NDIlib_recv_instance_type : ndirt::ReceiverInstance {
    explicit NDIlib_recv_instance_type(const NDIlib_recv_create_v3_t& settings)
        : ndirt::ReceiverInstance(settings)
    {
    }
};

struct NDIlib_framesync_instance_type : ndirt::FrameSyncInstance {
    explicit NDIlib_framesync_instance_type(ndirt::ReceiverInstance* receiver)
        : ndirt::FrameSyncInstance(receiver)
    {
    }
};

struct NDIlib_send_instance_type {
    std::unique_ptr<ndirt::SenderInstance> sender;
};

bool NDIlib_initialize()
{
    return true;
}

void NDIlib_destroy() {}

const char* NDIlib_version()
{
    return "Veltrane NDI runtime 1.0.0";
}

NDIlib_find_instance_t NDIlib_find_create_v3(const NDIlib_find_create_t*)
{
    return new NDIlib_find_instance_type();
}

void NDIlib_find_destroy(NDIlib_find_instance_t p_instance)
{
    delete p_instance;
}

const NDIlib_source_t* NDIlib_find_get_current_sources_v2(NDIlib_find_instance_t p_instance,
                                                          uint32_t* p_no_sources)
{
    if (!p_instance) {
        if (p_no_sources)
            *p_no_sources = 0;
        return nullptr;
    }
    return p_instance->currentSources(p_no_sources);
}

bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms)
{
    return p_instance && p_instance->waitForChange(timeout_in_ms);
}

NDIlib_recv_instance_t NDIlib_recv_create_v4(const NDIlib_recv_create_v3_t* p_create_settings)
{
    return new NDIlib_recv_instance_type(p_create_settings ? *p_create_settings
                                                           : NDIlib_recv_create_v3_t());
}

void NDIlib_recv_destroy(NDIlib_recv_instance_t p_instance)
{
    delete p_instance;
}

NDIlib_frame_type_e NDIlib_recv_capture_v2(NDIlib_recv_instance_t p_instance,
                                           NDIlib_video_frame_v2_t* p_video_data,
                                           NDIlib_audio_frame_v2_t* p_audio_data,
                                           NDIlib_metadata_frame_t*, uint32_t timeout_in_ms)
{
    if (!p_instance)
        return NDIlib_frame_type_error;
    return p_instance->capture(p_video_data, p_audio_data, nullptr, timeout_in_ms);
}

NDIlib_frame_type_e NDIlib_recv_capture_v3(NDIlib_recv_instance_t p_instance,
                                           NDIlib_video_frame_v2_t* p_video_data,
                                           NDIlib_audio_frame_v3_t* p_audio_data,
                                           NDIlib_metadata_frame_t*, uint32_t timeout_in_ms)
{
    if (!p_instance)
        return NDIlib_frame_type_error;
    return p_instance->capture(p_video_data, nullptr, p_audio_data, timeout_in_ms);
}

void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t p_instance,
                               const NDIlib_video_frame_v2_t* p_video_data)
{
    if (p_instance && p_video_data)
        p_instance->release(p_video_data->p_data);
}

void NDIlib_recv_free_audio_v2(NDIlib_recv_instance_t p_instance,
                               const NDIlib_audio_frame_v2_t* p_audio_data)
{
    if (p_instance && p_audio_data)
        p_instance->release(p_audio_data->p_data);
}

void NDIlib_recv_free_audio_v3(NDIlib_recv_instance_t p_instance,
                               const NDIlib_audio_frame_v3_t* p_audio_data)
{
    if (p_instance && p_audio_data)
        p_instance->release(p_audio_data->p_data);
}

void NDIlib_recv_free_metadata(NDIlib_recv_instance_t, const NDIlib_metadata_frame_t*) {}

int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t p_instance)
{
    return p_instance ? p_instance->connections() : 0;
}

NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t p_receiver)
{
    if (!p_receiver)
        return nullptr;
    auto* instance = new NDIlib_framesync_instance_type(p_receiver);
    instance->attach();
    return instance;
}

void NDIlib_framesync_destroy(NDIlib_framesync_instance_t p_instance)
{
    if (!p_instance)
        return;
    p_instance->detach();
    delete p_instance;
}

void NDIlib_framesync_capture_audio(NDIlib_framesync_instance_t p_instance,
                                    NDIlib_audio_frame_v2_t* p_audio_data, int sample_rate,
                                    int no_channels, int no_samples)
{
    if (!p_audio_data)
        return;
    if (!p_instance) {
        *p_audio_data = NDIlib_audio_frame_v2_t();
        p_audio_data->no_channels = 0;
        return;
    }
    p_instance->captureAudio(*p_audio_data, sample_rate, no_channels, no_samples);
}

void NDIlib_framesync_free_audio(NDIlib_framesync_instance_t p_instance,
                                 NDIlib_audio_frame_v2_t* p_audio_data)
{
    if (p_instance && p_audio_data)
        p_instance->freeAudio(*p_audio_data);
}

void NDIlib_framesync_capture_video(NDIlib_framesync_instance_t p_instance,
                                    NDIlib_video_frame_v2_t* p_video_data,
                                    NDIlib_frame_format_type_e)
{
    if (!p_video_data)
        return;
    if (!p_instance) {
        *p_video_data = NDIlib_video_frame_v2_t();
        p_video_data->timecode = 0;
        return;
    }
    p_instance->captureVideo(*p_video_data);
}

void NDIlib_framesync_free_video(NDIlib_framesync_instance_t p_instance,
                                 NDIlib_video_frame_v2_t* p_video_data)
{
    if (p_instance && p_video_data)
        p_instance->freeVideo(*p_video_data);
}

NDIlib_send_instance_t NDIlib_send_create_v2(const NDIlib_send_create_t* p_create_settings)
{
    auto sender = ndirt::SenderInstance::create(p_create_settings ? *p_create_settings
                                                                  : NDIlib_send_create_t());
    if (!sender)
        return nullptr;
    return new NDIlib_send_instance_type {std::move(sender)};
}

void NDIlib_send_destroy(NDIlib_send_instance_t p_instance)
{
    delete p_instance;
}

void NDIlib_send_send_audio_v2(NDIlib_send_instance_t p_instance,
                               const NDIlib_audio_frame_v2_t* p_audio_data)
{
    if (p_instance && p_audio_data)
        p_instance->sender->sendAudio(*p_audio_data);
}

void NDIlib_send_send_video_v2(NDIlib_send_instance_t p_instance,
                               const NDIlib_video_frame_v2_t* p_video_data)
{
    if (p_instance && p_video_data)
        p_instance->sender->sendVideo(*p_video_data);
}

const NDIlib_source_t* NDIlib_send_get_source_name(NDIlib_send_instance_t p_instance)
{
    return p_instance ? p_instance->sender->source() : nullptr;
}

int NDIlib_send_get_no_connections(NDIlib_send_instance_t p_instance, uint32_t timeout_in_ms)
{
    return p_instance ? p_instance->sender->connections(timeout_in_ms) : 0;
}
