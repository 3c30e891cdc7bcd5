// The NDI library's records and values, laid out exactly as the public library lays them out
// (x86-64 Linux), so that the project's runtime and the vendor's are interchangeable at run time.
#pragma once

#include <cstddef>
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

// Picture layouts. The packed ones are one plane of line_stride_in_bytes × yres bytes; the others
// carry further planes after the first: UYVA an alpha plane of half the stride; P216 an
// interleaved UV plane of the same stride, PA16 that and an alpha plane of the same stride; NV12,
// I420 and YV12 chroma planes of half the height.
enum NDIlib_FourCC_video_type_e : uint32_t {
    NDIlib_FourCC_video_type_UYVY = NDIlib_fourcc('U', 'Y', 'V', 'Y'),
    NDIlib_FourCC_video_type_UYVA = NDIlib_fourcc('U', 'Y', 'V', 'A'),
    NDIlib_FourCC_video_type_P216 = NDIlib_fourcc('P', '2', '1', '6'),
    NDIlib_FourCC_video_type_PA16 = NDIlib_fourcc('P', 'A', '1', '6'),
    NDIlib_FourCC_video_type_YV12 = NDIlib_fourcc('Y', 'V', '1', '2'),
    NDIlib_FourCC_video_type_I420 = NDIlib_fourcc('I', '4', '2', '0'),
    NDIlib_FourCC_video_type_NV12 = NDIlib_fourcc('N', 'V', '1', '2'),
    NDIlib_FourCC_video_type_BGRA = NDIlib_fourcc('B', 'G', 'R', 'A'),
    NDIlib_FourCC_video_type_BGRX = NDIlib_fourcc('B', 'G', 'R', 'X'),
    NDIlib_FourCC_video_type_RGBA = NDIlib_fourcc('R', 'G', 'B', 'A'),
    NDIlib_FourCC_video_type_RGBX = NDIlib_fourcc('R', 'G', 'B', 'X'),
};

// Audio layouts: only 32-bit float planar exists.
enum NDIlib_FourCC_audio_type_e : uint32_t {
    NDIlib_FourCC_audio_type_FLTP = NDIlib_fourcc('F', 'L', 'T', 'p'),
};

// The colour format a receiver asks for. The project's runtime delivers pictures as they were sent
// whatever is asked for; "native" (305) is its own value, which other libraries do not know.
enum NDIlib_recv_color_format_e : int32_t {
    NDIlib_recv_color_format_BGRX_BGRA = 0,
    NDIlib_recv_color_format_UYVY_BGRA = 1,   // used by the channel-count probes
    NDIlib_recv_color_format_RGBX_RGBA = 2,
    NDIlib_recv_color_format_UYVY_RGBA = 3,
    NDIlib_recv_color_format_fastest = 100,   // routing receivers on any other library
    NDIlib_recv_color_format_best = 101,
    NDIlib_recv_color_format_native = 305,    // routing receivers on the project's runtime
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

// Settings of a receiver, as NDIlib_recv_create_v3 (and the engine's NDIlib_recv_create_v4) take
// them.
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

// Frame counts of a receiver: everything it received, or what it dropped.
struct NDIlib_recv_performance_t {
    int64_t video_frames = 0;
    int64_t audio_frames = 0;
    int64_t metadata_frames = 0;
};

// What a sender of the project's runtime has sent, since it was made: the extension
// VLTRN_send_get_traffic fills it (the vendor's library has no such call). Every counter is a
// running total that never goes down.
//   connections_accepted     receivers that ever connected, those gone since included
//   *_bytes                  bytes handed to the receivers' sockets, whole messages with their
//                            headers, summed over every connection past and present
//   audio_only_*_bytes       the part of those that went to connections asking for audio only
// The runtime carries no metadata frames, so the metadata counters stay 0 there.
struct VLTRN_send_traffic_t {
    int64_t connections_accepted = 0;
    int64_t audio_bytes = 0;
    int64_t video_bytes = 0;
    int64_t metadata_bytes = 0;
    int64_t audio_only_audio_bytes = 0;
    int64_t audio_only_video_bytes = 0;
    int64_t audio_only_metadata_bytes = 0;
};

// ---- Layout checks --------------------------------------------------------------------------
// A library loaded at run time reads these records through its own declarations: a byte out of
// place would be read silently as something else.

static_assert(sizeof(NDIlib_frame_type_e) == 4 && sizeof(NDIlib_frame_format_type_e) == 4 &&
                  sizeof(NDIlib_FourCC_video_type_e) == 4 && sizeof(NDIlib_FourCC_audio_type_e) == 4 &&
                  sizeof(NDIlib_recv_color_format_e) == 4 && sizeof(NDIlib_recv_bandwidth_e) == 4,
              "every enum is 4 bytes");

static_assert(sizeof(NDIlib_source_t) == 16);
static_assert(offsetof(NDIlib_source_t, p_ndi_name) == 0);
static_assert(offsetof(NDIlib_source_t, p_url_address) == 8);

static_assert(sizeof(NDIlib_find_create_t) == 24);
static_assert(offsetof(NDIlib_find_create_t, show_local_sources) == 0);
static_assert(sizeof(NDIlib_find_create_t::show_local_sources) == 1);
static_assert(offsetof(NDIlib_find_create_t, p_groups) == 8);
static_assert(offsetof(NDIlib_find_create_t, p_extra_ips) == 16);

static_assert(sizeof(NDIlib_recv_create_v3_t) == 40);
static_assert(offsetof(NDIlib_recv_create_v3_t, source_to_connect_to) == 0);
static_assert(offsetof(NDIlib_recv_create_v3_t, color_format) == 16);
static_assert(offsetof(NDIlib_recv_create_v3_t, bandwidth) == 20);
static_assert(offsetof(NDIlib_recv_create_v3_t, allow_video_fields) == 24);
static_assert(sizeof(NDIlib_recv_create_v3_t::allow_video_fields) == 1);
static_assert(offsetof(NDIlib_recv_create_v3_t, p_ndi_recv_name) == 32);

static_assert(sizeof(NDIlib_send_create_t) == 24);
static_assert(offsetof(NDIlib_send_create_t, p_ndi_name) == 0);
static_assert(offsetof(NDIlib_send_create_t, p_groups) == 8);
static_assert(offsetof(NDIlib_send_create_t, clock_video) == 16);
static_assert(offsetof(NDIlib_send_create_t, clock_audio) == 17);

static_assert(sizeof(NDIlib_video_frame_v2_t) == 72);
static_assert(offsetof(NDIlib_video_frame_v2_t, xres) == 0);
static_assert(offsetof(NDIlib_video_frame_v2_t, yres) == 4);
static_assert(offsetof(NDIlib_video_frame_v2_t, FourCC) == 8);
static_assert(offsetof(NDIlib_video_frame_v2_t, frame_rate_N) == 12);
static_assert(offsetof(NDIlib_video_frame_v2_t, frame_rate_D) == 16);
static_assert(offsetof(NDIlib_video_frame_v2_t, picture_aspect_ratio) == 20);
static_assert(offsetof(NDIlib_video_frame_v2_t, frame_format_type) == 24);
static_assert(offsetof(NDIlib_video_frame_v2_t, timecode) == 32);
static_assert(offsetof(NDIlib_video_frame_v2_t, p_data) == 40);
static_assert(offsetof(NDIlib_video_frame_v2_t, line_stride_in_bytes) == 48);
static_assert(offsetof(NDIlib_video_frame_v2_t, p_metadata) == 56);
static_assert(offsetof(NDIlib_video_frame_v2_t, timestamp) == 64);

static_assert(sizeof(NDIlib_audio_frame_v2_t) == 56);
static_assert(offsetof(NDIlib_audio_frame_v2_t, sample_rate) == 0);
static_assert(offsetof(NDIlib_audio_frame_v2_t, no_channels) == 4);
static_assert(offsetof(NDIlib_audio_frame_v2_t, no_samples) == 8);
static_assert(offsetof(NDIlib_audio_frame_v2_t, timecode) == 16);
static_assert(offsetof(NDIlib_audio_frame_v2_t, p_data) == 24);
static_assert(offsetof(NDIlib_audio_frame_v2_t, channel_stride_in_bytes) == 32);
static_assert(offsetof(NDIlib_audio_frame_v2_t, p_metadata) == 40);
static_assert(offsetof(NDIlib_audio_frame_v2_t, timestamp) == 48);

static_assert(sizeof(NDIlib_audio_frame_v3_t) == 64);
static_assert(offsetof(NDIlib_audio_frame_v3_t, sample_rate) == 0);
static_assert(offsetof(NDIlib_audio_frame_v3_t, no_channels) == 4);
static_assert(offsetof(NDIlib_audio_frame_v3_t, no_samples) == 8);
static_assert(offsetof(NDIlib_audio_frame_v3_t, timecode) == 16);
static_assert(offsetof(NDIlib_audio_frame_v3_t, FourCC) == 24);
static_assert(offsetof(NDIlib_audio_frame_v3_t, p_data) == 32);
static_assert(offsetof(NDIlib_audio_frame_v3_t, channel_stride_in_bytes) == 40);
static_assert(offsetof(NDIlib_audio_frame_v3_t, p_metadata) == 48);
static_assert(offsetof(NDIlib_audio_frame_v3_t, timestamp) == 56);

static_assert(sizeof(NDIlib_metadata_frame_t) == 24);
static_assert(offsetof(NDIlib_metadata_frame_t, length) == 0);
static_assert(offsetof(NDIlib_metadata_frame_t, timecode) == 8);
static_assert(offsetof(NDIlib_metadata_frame_t, p_data) == 16);

static_assert(sizeof(NDIlib_recv_performance_t) == 24);
static_assert(offsetof(NDIlib_recv_performance_t, video_frames) == 0);
static_assert(offsetof(NDIlib_recv_performance_t, audio_frames) == 8);
static_assert(offsetof(NDIlib_recv_performance_t, metadata_frames) == 16);

static_assert(sizeof(VLTRN_send_traffic_t) == 56);
static_assert(offsetof(VLTRN_send_traffic_t, connections_accepted) == 0);
static_assert(offsetof(VLTRN_send_traffic_t, audio_bytes) == 8);
static_assert(offsetof(VLTRN_send_traffic_t, video_bytes) == 16);
static_assert(offsetof(VLTRN_send_traffic_t, metadata_bytes) == 24);
static_assert(offsetof(VLTRN_send_traffic_t, audio_only_audio_bytes) == 32);
static_assert(offsetof(VLTRN_send_traffic_t, audio_only_video_bytes) == 40);
static_assert(offsetof(VLTRN_send_traffic_t, audio_only_metadata_bytes) == 48);
