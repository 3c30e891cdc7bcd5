// The NDI library boundary: every operation and record the rest of the project uses.
//
// The project carries its own runtime behind this boundary (ndi/runtime/): senders are announced
// in a per-user registry directory and frames travel to receivers over local sockets, so separate
// processes on one machine see and receive each other's senders.
//
// Threads: every operation may be called from any thread. Handles are not reference counted: a
// handle must not be used after its destroy call returns, and frames must be released to the
// object they came from before that object is destroyed.
#pragma once

#include <cstdint>

// ---- Handles --------------------------------------------------------------------------------

struct NDIlib_find_instance_type;
struct NDIlib_recv_instance_type;
struct NDIlib_send_instance_type;
struct NDIlib_framesync_instance_type;

using NDIlib_find_instance_t = NDIlib_find_instance_type*;
using NDIlib_recv_instance_t = NDIlib_recv_instance_type*;
using NDIlib_send_instance_t = NDIlib_send_instance_type*;
using NDIlib_framesync_instance_t = NDIlib_framesync_instance_type*;

// ---- Values ---------------------------------------------------------------------------------

// A time code of this value asks the library to fill in the time itself.
constexpr int64_t NDIlib_send_timecode_synthesize = INT64_MAX;

enum NDIlib_frame_type_e : int32_t {
    NDIlib_frame_type_none = 0,
    NDIlib_frame_type_video = 1,
    NDIlib_frame_type_audio = 2,
    NDIlib_frame_type_metadata = 3,
    NDIlib_frame_type_error = 4,
    // The connection state changed (a sender connected or went away): capture again.
    NDIlib_frame_type_status_change = 100,
};

enum NDIlib_frame_format_type_e : int32_t {
    NDIlib_frame_format_type_interleaved = 0,
    NDIlib_frame_format_type_progressive = 1,
    NDIlib_frame_format_type_field_0 = 2,
    NDIlib_frame_format_type_field_1 = 3,
};

constexpr uint32_t NDIlib_fourcc(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) |
           (uint32_t(uint8_t(d)) << 24);
}

// Picture layouts the runtime carries. Every one is a single plane of line_stride_in_bytes × yres
// bytes; the stride is at least 2 (UYVY) or 4 (the others) bytes per pixel.
enum NDIlib_FourCC_video_type_e : uint32_t {
    NDIlib_FourCC_video_type_UYVY = NDIlib_fourcc('U', 'Y', 'V', 'Y'),
    NDIlib_FourCC_video_type_BGRA = NDIlib_fourcc('B', 'G', 'R', 'A'),
    NDIlib_FourCC_video_type_BGRX = NDIlib_fourcc('B', 'G', 'R', 'X'),
    NDIlib_FourCC_video_type_RGBA = NDIlib_fourcc('R', 'G', 'B', 'A'),
    NDIlib_FourCC_video_type_RGBX = NDIlib_fourcc('R', 'G', 'B', 'X'),
};

// Audio layouts: only 32-bit float planar exists.
enum NDIlib_FourCC_audio_type_e : uint32_t {
    NDIlib_FourCC_audio_type_FLTP = NDIlib_fourcc('F', 'L', 'T', 'p'),
};

// The runtime delivers pictures as they were sent whatever colour format is asked for; the value
// is recorded with the receiver.
enum NDIlib_recv_color_format_e : int32_t {
    NDIlib_recv_color_format_UYVY_BGRA = 1,   // used by the channel-count probes
    NDIlib_recv_color_format_native = 305,    // used by the routing receivers
};

enum NDIlib_recv_bandwidth_e : int32_t {
    NDIlib_recv_bandwidth_metadata_only = -10,  // no audio, no video
    NDIlib_recv_bandwidth_audio_only = 10,      // no video
    NDIlib_recv_bandwidth_lowest = 0,
    NDIlib_recv_bandwidth_highest = 100,
};

// ---- Records --------------------------------------------------------------------------------

struct NDIlib_source_t {
    const char* p_ndi_name = nullptr;  // full name: "MACHINE (name)"
    const char* p_url_address = nullptr;
};

struct NDIlib_find_create_t {
    bool show_local_sources = true;
    const char* p_groups = nullptr;
    const char* p_extra_ips = nullptr;
};

// Settings of a receiver, as NDIlib_recv_create_v4 takes them.
struct NDIlib_recv_create_v3_t {
    NDIlib_source_t source_to_connect_to;
    NDIlib_recv_color_format_e color_format = NDIlib_recv_color_format_UYVY_BGRA;
    NDIlib_recv_bandwidth_e bandwidth = NDIlib_recv_bandwidth_highest;
    bool allow_video_fields = true;
    const char* p_ndi_recv_name = nullptr;
};

struct NDIlib_send_create_t {
    const char* p_ndi_name = nullptr;  // the sender's own name; the machine name is added
    const char* p_groups = nullptr;
    bool clock_video = true;  // send_video paces the caller to the frame rate
    bool clock_audio = true;  // send_audio paces the caller to the sample rate
};

struct NDIlib_video_frame_v2_t {
    int xres = 0;
    int yres = 0;
    NDIlib_FourCC_video_type_e FourCC = NDIlib_FourCC_video_type_UYVY;
    int frame_rate_N = 30000;
    int frame_rate_D = 1001;
    float picture_aspect_ratio = 0.0f;
    NDIlib_frame_format_type_e frame_format_type = NDIlib_frame_format_type_progressive;
    int64_t timecode = NDIlib_send_timecode_synthesize;
    uint8_t* p_data = nullptr;
    int line_stride_in_bytes = 0;
    const char* p_metadata = nullptr;
    int64_t timestamp = 0;
};

// Audio, version 2 layout: 32-bit float planar; channel c starts channel_stride_in_bytes × c
// bytes into p_data.
struct NDIlib_audio_frame_v2_t {
    int sample_rate = 48000;
    int no_channels = 2;
    int no_samples = 0;
    int64_t timecode = NDIlib_send_timecode_synthesize;
    float* p_data = nullptr;
    int channel_stride_in_bytes = 0;
    const char* p_metadata = nullptr;
    int64_t timestamp = 0;
};

// Audio, version 3 layout: the same planar float data, typed by FourCC.
struct NDIlib_audio_frame_v3_t {
    int sample_rate = 48000;
    int no_channels = 2;
    int no_samples = 0;
    int64_t timecode = NDIlib_send_timecode_synthesize;
    NDIlib_FourCC_audio_type_e FourCC = NDIlib_FourCC_audio_type_FLTP;
    uint8_t* p_data = nullptr;
    int channel_stride_in_bytes = 0;
    const char* p_metadata = nullptr;
    int64_t timestamp = 0;
};

struct NDIlib_metadata_frame_t {
    int length = 0;
    int64_t timecode = NDIlib_send_timecode_synthesize;
    char* p_data = nullptr;
};

// ---- Library --------------------------------------------------------------------------------

bool NDIlib_initialize();
void NDIlib_destroy();
// "Veltrane NDI runtime X.Y.Z": the last word is the runtime's version.
const char* NDIlib_version();

// ---- Discovery ------------------------------------------------------------------------------

// Null settings mean the defaults above.
NDIlib_find_instance_t NDIlib_find_create_v3(const NDIlib_find_create_t* p_create_settings);
void NDIlib_find_destroy(NDIlib_find_instance_t p_instance);
// Returns at once with the senders currently seen. The array and its names stay valid until the
// next call on the same finder or its destruction.
const NDIlib_source_t* NDIlib_find_get_current_sources_v2(NDIlib_find_instance_t p_instance,
                                                          uint32_t* p_no_sources);
// Waits up to timeout_in_ms for the list to change; true when it changed.
bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms);

// ---- Receiving ------------------------------------------------------------------------------

// The source need not exist yet: the receiver connects when it appears and reconnects when it
// comes back.
NDIlib_recv_instance_t NDIlib_recv_create_v4(const NDIlib_recv_create_v3_t* p_create_settings);
void NDIlib_recv_destroy(NDIlib_recv_instance_t p_instance);
// Wait up to timeout_in_ms for a frame of one of the kinds asked for (a null pointer means "not
// wanted"). A captured frame must be released with the matching free call.
NDIlib_frame_type_e NDIlib_recv_capture_v2(NDIlib_recv_instance_t p_instance,
                                           NDIlib_video_frame_v2_t* p_video_data,
                                           NDIlib_audio_frame_v2_t* p_audio_data,
                                           NDIlib_metadata_frame_t* p_metadata,
                                           uint32_t timeout_in_ms);
NDIlib_frame_type_e NDIlib_recv_capture_v3(NDIlib_recv_instance_t p_instance,
                                           NDIlib_video_frame_v2_t* p_video_data,
                                           NDIlib_audio_frame_v3_t* p_audio_data,
                                           NDIlib_metadata_frame_t* p_metadata,
                                           uint32_t timeout_in_ms);
void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t p_instance,
                               const NDIlib_video_frame_v2_t* p_video_data);
void NDIlib_recv_free_audio_v2(NDIlib_recv_instance_t p_instance,
                               const NDIlib_audio_frame_v2_t* p_audio_data);
void NDIlib_recv_free_audio_v3(NDIlib_recv_instance_t p_instance,
                               const NDIlib_audio_frame_v3_t* p_audio_data);
void NDIlib_recv_free_metadata(NDIlib_recv_instance_t p_instance,
                               const NDIlib_metadata_frame_t* p_metadata);
// 1 while connected to the sender, else 0.
int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t p_instance);

// ---- Frame synchroniser ---------------------------------------------------------------------

// Takes over the receiver's frames: while it exists, capture on the receiver yields nothing.
NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t p_receiver);
void NDIlib_framesync_destroy(NDIlib_framesync_instance_t p_instance);
// Returns at once exactly no_samples samples at sample_rate, planar float, with no_channels
// channels (0: the source's own count; 0 channels before the first audio). Silence before the
// first audio and while the source stalls; the source's clock is followed by adaptive resampling.
void NDIlib_framesync_capture_audio(NDIlib_framesync_instance_t p_instance,
                                    NDIlib_audio_frame_v2_t* p_audio_data, int sample_rate,
                                    int no_channels, int no_samples);
void NDIlib_framesync_free_audio(NDIlib_framesync_instance_t p_instance,
                                 NDIlib_audio_frame_v2_t* p_audio_data);
// Returns at once the latest picture, the same one again until a newer arrives; time code 0 and
// no data before the first.
void NDIlib_framesync_capture_video(NDIlib_framesync_instance_t p_instance,
                                    NDIlib_video_frame_v2_t* p_video_data,
                                    NDIlib_frame_format_type_e field_type);
void NDIlib_framesync_free_video(NDIlib_framesync_instance_t p_instance,
                                 NDIlib_video_frame_v2_t* p_video_data);

// ---- Sending --------------------------------------------------------------------------------

NDIlib_send_instance_t NDIlib_send_create_v2(const NDIlib_send_create_t* p_create_settings);
void NDIlib_send_destroy(NDIlib_send_instance_t p_instance);
// Copies the samples before it returns. A receiver that falls behind loses its oldest frames; the
// sender never waits for one.
void NDIlib_send_send_audio_v2(NDIlib_send_instance_t p_instance,
                               const NDIlib_audio_frame_v2_t* p_audio_data);
// Copies the picture before it returns; with clock_video on, paces the caller to the frame rate.
void NDIlib_send_send_video_v2(NDIlib_send_instance_t p_instance,
                               const NDIlib_video_frame_v2_t* p_video_data);
// The full name under which the sender is announced.
const NDIlib_source_t* NDIlib_send_get_source_name(NDIlib_send_instance_t p_instance);
// The number of receivers connected, waiting up to timeout_in_ms for at least one.
int NDIlib_send_get_no_connections(NDIlib_send_instance_t p_instance, uint32_t timeout_in_ms);
