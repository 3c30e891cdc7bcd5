// The table of the NDI library's functions, filled by name from the library loaded at run time.
#pragma once

#include "NdiTypes.h"

// The public C interface, one pointer per exported function. Required entries are never null once
// a library is in use; optional ones (marked) are null when the library lacks them.
struct NdiFunctions {
    // The members start out null, so an entry whose name was not found can be told apart from a
    // bound one. Once the table is bound, NdiLibrary::open calls this entry before version, and a
    // false result rejects the whole library.
    bool (*initialize)() = nullptr;
    void (*destroy)() = nullptr;
    const char* (*version)() = nullptr;

    // NdiLib.h reaches this entry through NDIlib_find_create_v3, passing the settings record on
    // unchanged.
    NDIlib_find_instance_t (*find_create_v2)(const NDIlib_find_create_t*) = nullptr;
    void (*find_destroy)(NDIlib_find_instance_t) = nullptr;
    const NDIlib_source_t* (*find_get_current_sources)(NDIlib_find_instance_t, uint32_t*) = nullptr;
    bool (*find_wait_for_sources)(NDIlib_find_instance_t, uint32_t) = nullptr;

    // Called through NDIlib_recv_create_v4, so the version numbers of the wrapper and the entry
    // differ on purpose.
    NDIlib_recv_instance_t (*recv_create_v3)(const NDIlib_recv_create_v3_t*) = nullptr;
    void (*recv_destroy)(NDIlib_recv_instance_t) = nullptr;
    // This and recv_capture_v3 differ only in the audio record they fill. A frame must go back
    // through the free entry of the same version, since the v2 and v3 records are separate types.
    NDIlib_frame_type_e (*recv_capture_v2)(NDIlib_recv_instance_t, NDIlib_video_frame_v2_t*,
                                           NDIlib_audio_frame_v2_t*, NDIlib_metadata_frame_t*,
                                           uint32_t) = nullptr;
    NDIlib_frame_type_e (*recv_capture_v3)(NDIlib_recv_instance_t, NDIlib_video_frame_v2_t*,
                                           NDIlib_audio_frame_v3_t*, NDIlib_metadata_frame_t*,
                                           uint32_t) = nullptr;
    void (*recv_free_video_v2)(NDIlib_recv_instance_t, const NDIlib_video_frame_v2_t*) = nullptr;
    void (*recv_free_audio_v2)(NDIlib_recv_instance_t, const NDIlib_audio_frame_v2_t*) = nullptr;
    void (*recv_free_audio_v3)(NDIlib_recv_instance_t, const NDIlib_audio_frame_v3_t*) = nullptr;
    void (*recv_free_metadata)(NDIlib_recv_instance_t, const NDIlib_metadata_frame_t*) = nullptr;
    // Takes no timeout, unlike send_get_no_connections, whose second argument is a wait in
    // milliseconds.
    int (*recv_get_no_connections)(NDIlib_recv_instance_t) = nullptr;
    // Optional.
    void (*recv_get_performance)(NDIlib_recv_instance_t, NDIlib_recv_performance_t*,
                                 NDIlib_recv_performance_t*) = nullptr;

    // The synchroniser is built on an existing receiver, so it has to be destroyed before that
    // receiver is.
    NDIlib_framesync_instance_t (*framesync_create)(NDIlib_recv_instance_t) = nullptr;
    void (*framesync_destroy)(NDIlib_framesync_instance_t) = nullptr;
    // The three ints are sample rate, channel count and sample count, in that order. The compiler
    // cannot catch two of them being swapped.
    void (*framesync_capture_audio)(NDIlib_framesync_instance_t, NDIlib_audio_frame_v2_t*, int, int,
                                    int) = nullptr;
    void (*framesync_free_audio)(NDIlib_framesync_instance_t, NDIlib_audio_frame_v2_t*) = nullptr;
    void (*framesync_capture_video)(NDIlib_framesync_instance_t, NDIlib_video_frame_v2_t*,
                                    NDIlib_frame_format_type_e) = nullptr;
    void (*framesync_free_video)(NDIlib_framesync_instance_t, NDIlib_video_frame_v2_t*) = nullptr;

    // Called through NDIlib_send_create_v2 in NdiLib.h.
    NDIlib_send_instance_t (*send_create)(const NDIlib_send_create_t*) = nullptr;
    void (*send_destroy)(NDIlib_send_instance_t) = nullptr;
    void (*send_send_audio_v2)(NDIlib_send_instance_t, const NDIlib_audio_frame_v2_t*) = nullptr;
    void (*send_send_video_v2)(NDIlib_send_instance_t, const NDIlib_video_frame_v2_t*) = nullptr;
    const NDIlib_source_t* (*send_get_source_name)(NDIlib_send_instance_t) = nullptr;
    int (*send_get_no_connections)(NDIlib_send_instance_t, uint32_t) = nullptr;

    // Optional: the project's runtime alone has it.
    bool (*send_get_traffic)(NDIlib_send_instance_t, VLTRN_send_traffic_t*) = nullptr;
};
