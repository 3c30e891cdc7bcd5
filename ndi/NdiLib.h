// The NDI library boundary: every operation the rest of the project calls, under the names it uses.
//
// The library itself is loaded at run time (NdiLibrary): the vendor's runtime where it is
// installed, else the project's own (ndi/runtime/, built as libveltrane-ndi.so). Each operation
// here calls the loaded library through its table of functions; the engine's names that the
// public library lacks (NDIlib_find_create_v3, NDIlib_find_get_current_sources_v2,
// NDIlib_recv_create_v4, NDIlib_send_create_v2) call their public counterparts, which take the
// same records.
//
// Threads: every operation may be called from any thread. Handles are not reference counted: a
// handle must not be used after its destroy call returns, and frames must be released to the
// object they came from before that object is destroyed.
#pragma once

#include "NdiLibrary.h"
#include "NdiTypes.h"

// ---- Library --------------------------------------------------------------------------------

inline bool NDIlib_initialize()
{
    return NdiLibrary::functions().initialize();
}
inline void NDIlib_destroy()
{
    NdiLibrary::functions().destroy();
}
// The library's version text: its last word is the version.
inline const char* NDIlib_version()
{
    return NdiLibrary::functions().version();
}

// ---- Discovery ------------------------------------------------------------------------------

inline NDIlib_find_instance_t NDIlib_find_create_v3(const NDIlib_find_create_t* p_create_settings)
{
    return NdiLibrary::functions().find_create_v2(p_create_settings);
}
inline void NDIlib_find_destroy(NDIlib_find_instance_t p_instance)
{
    NdiLibrary::functions().find_destroy(p_instance);
}
// Returns at once with the senders currently seen. The array and its names stay valid until the
// next call on the same finder or its destruction.
inline const NDIlib_source_t* NDIlib_find_get_current_sources_v2(
    NDIlib_find_instance_t p_instance, uint32_t* p_no_sources)
{
    return NdiLibrary::functions().find_get_current_sources(p_instance, p_no_sources);
}
// Waits up to timeout_in_ms for the list to change; true when it changed.
inline bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms)
{
    return NdiLibrary::functions().find_wait_for_sources(p_instance, timeout_in_ms);
}

// ---- Receiving ------------------------------------------------------------------------------

// The source need not exist yet: the receiver connects when it appears and reconnects when it
// comes back.
inline NDIlib_recv_instance_t NDIlib_recv_create_v4(
    const NDIlib_recv_create_v3_t* p_create_settings)
{
    return NdiLibrary::functions().recv_create_v3(p_create_settings);
}
inline void NDIlib_recv_destroy(NDIlib_recv_instance_t p_instance)
{
    NdiLibrary::functions().recv_destroy(p_instance);
}
// Wait up to timeout_in_ms for a frame of one of the kinds asked for (a null pointer means "not
// wanted"). A captured frame must be released with the matching free call.
inline NDIlib_frame_type_e NDIlib_recv_capture_v2(NDIlib_recv_instance_t p_instance,
    NDIlib_video_frame_v2_t* p_video_data, NDIlib_audio_frame_v2_t* p_audio_data,
    NDIlib_metadata_frame_t* p_metadata, uint32_t timeout_in_ms)
{
    return NdiLibrary::functions().recv_capture_v2(
        p_instance, p_video_data, p_audio_data, p_metadata, timeout_in_ms);
}
inline NDIlib_frame_type_e NDIlib_recv_capture_v3(NDIlib_recv_instance_t p_instance,
    NDIlib_video_frame_v2_t* p_video_data, NDIlib_audio_frame_v3_t* p_audio_data,
    NDIlib_metadata_frame_t* p_metadata, uint32_t timeout_in_ms)
{
    return NdiLibrary::functions().recv_capture_v3(
        p_instance, p_video_data, p_audio_data, p_metadata, timeout_in_ms);
}
inline void NDIlib_recv_free_video_v2(
    NDIlib_recv_instance_t p_instance, const NDIlib_video_frame_v2_t* p_video_data)
{
    NdiLibrary::functions().recv_free_video_v2(p_instance, p_video_data);
}
inline void NDIlib_recv_free_audio_v2(
    NDIlib_recv_instance_t p_instance, const NDIlib_audio_frame_v2_t* p_audio_data)
{
    NdiLibrary::functions().recv_free_audio_v2(p_instance, p_audio_data);
}
inline void NDIlib_recv_free_audio_v3(
    NDIlib_recv_instance_t p_instance, const NDIlib_audio_frame_v3_t* p_audio_data)
{
    NdiLibrary::functions().recv_free_audio_v3(p_instance, p_audio_data);
}
inline void NDIlib_recv_free_metadata(
    NDIlib_recv_instance_t p_instance, const NDIlib_metadata_frame_t* p_metadata)
{
    NdiLibrary::functions().recv_free_metadata(p_instance, p_metadata);
}
// 1 while connected to the sender, else 0.
inline int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t p_instance)
{
    return NdiLibrary::functions().recv_get_no_connections(p_instance);
}
// Frames received and frames dropped since the receiver was made; zeros from a library that does
// not count them.
inline void NDIlib_recv_get_performance(NDIlib_recv_instance_t p_instance,
    NDIlib_recv_performance_t* p_total, NDIlib_recv_performance_t* p_dropped)
{
    if (auto get = NdiLibrary::functions().recv_get_performance) {
        get(p_instance, p_total, p_dropped);
        return;
    }
    if (p_total)
        *p_total = NDIlib_recv_performance_t();
    if (p_dropped)
        *p_dropped = NDIlib_recv_performance_t();
}

// ---- Frame synchroniser ---------------------------------------------------------------------

// Takes over the receiver's frames: while it exists, capture on the receiver yields nothing.
inline NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t p_receiver)
{
    return NdiLibrary::functions().framesync_create(p_receiver);
}
inline void NDIlib_framesync_destroy(NDIlib_framesync_instance_t p_instance)
{
    NdiLibrary::functions().framesync_destroy(p_instance);
}
// Returns at once exactly no_samples samples at sample_rate, planar float, with no_channels
// channels (0: the source's own count; 0 channels before the first audio). Silence before the
// first audio and while the source stalls; the source's clock is followed by adaptive resampling.
inline void NDIlib_framesync_capture_audio(NDIlib_framesync_instance_t p_instance,
    NDIlib_audio_frame_v2_t* p_audio_data, int sample_rate, int no_channels, int no_samples)
{
    NdiLibrary::functions().framesync_capture_audio(
        p_instance, p_audio_data, sample_rate, no_channels, no_samples);
}
inline void NDIlib_framesync_free_audio(
    NDIlib_framesync_instance_t p_instance, NDIlib_audio_frame_v2_t* p_audio_data)
{
    NdiLibrary::functions().framesync_free_audio(p_instance, p_audio_data);
}
// Returns at once the latest picture, the same one again until a newer arrives; time code 0 and
// no data before the first.
inline void NDIlib_framesync_capture_video(NDIlib_framesync_instance_t p_instance,
    NDIlib_video_frame_v2_t* p_video_data, NDIlib_frame_format_type_e field_type)
{
    NdiLibrary::functions().framesync_capture_video(p_instance, p_video_data, field_type);
}
inline void NDIlib_framesync_free_video(
    NDIlib_framesync_instance_t p_instance, NDIlib_video_frame_v2_t* p_video_data)
{
    NdiLibrary::functions().framesync_free_video(p_instance, p_video_data);
}

// ---- Sending --------------------------------------------------------------------------------

inline NDIlib_send_instance_t NDIlib_send_create_v2(const NDIlib_send_create_t* p_create_settings)
{
    return NdiLibrary::functions().send_create(p_create_settings);
}
inline void NDIlib_send_destroy(NDIlib_send_instance_t p_instance)
{
    NdiLibrary::functions().send_destroy(p_instance);
}
// Copies the samples before it returns. A receiver that falls behind loses its oldest frames; the
// sender never waits for one.
inline void NDIlib_send_send_audio_v2(
    NDIlib_send_instance_t p_instance, const NDIlib_audio_frame_v2_t* p_audio_data)
{
    NdiLibrary::functions().send_send_audio_v2(p_instance, p_audio_data);
}
// Copies the picture before it returns; with clock_video on, paces the caller to the frame rate.
inline void NDIlib_send_send_video_v2(
    NDIlib_send_instance_t p_instance, const NDIlib_video_frame_v2_t* p_video_data)
{
    NdiLibrary::functions().send_send_video_v2(p_instance, p_video_data);
}
// The full name under which the sender is announced.
inline const NDIlib_source_t* NDIlib_send_get_source_name(NDIlib_send_instance_t p_instance)
{
    return NdiLibrary::functions().send_get_source_name(p_instance);
}
// The number of receivers connected, waiting up to timeout_in_ms for at least one.
inline int NDIlib_send_get_no_connections(NDIlib_send_instance_t p_instance, uint32_t timeout_in_ms)
{
    return NdiLibrary::functions().send_get_no_connections(p_instance, timeout_in_ms);
}

// ---- The project's runtime only ------------------------------------------------------------

// Whether the library counts what its senders send (the vendor's does not).
inline bool VLTRN_send_traffic_available()
{
    return NdiLibrary::functions().send_get_traffic != nullptr;
}
// The sender's traffic since it was made (see VLTRN_send_traffic_t). false, the record left as
// it was, for a null sender or when the library does not count.
inline bool VLTRN_send_get_traffic(NDIlib_send_instance_t p_instance, VLTRN_send_traffic_t* p_traffic)
{
    auto get = NdiLibrary::functions().send_get_traffic;
    return get && get(p_instance, p_traffic);
}
