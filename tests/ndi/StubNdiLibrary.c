// A library that looks like the NDI library but cannot be used: built once without one of the
// functions the application needs (STUB_INCOMPLETE) and once with an NDIlib_initialize that
// refuses (STUB_REFUSES), and once needing a library that is not there (STUB_NEEDS), which the
// system loader refuses before anything is called. Nothing but NDIlib_initialize and
// NDIlib_version is ever called.
#include <stdbool.h>

#ifdef STUB_NEEDS
int stub_dependency(void);
#endif

#define STUB(name) \
    void name(void) {}

bool NDIlib_initialize(void)
{
#if defined(STUB_REFUSES)
    return false;
#elif defined(STUB_NEEDS)
    return stub_dependency() == 1;
#else
    return true;
#endif
}

const char* NDIlib_version(void)
{
    return "Stub NDI library 0.0.1";
}

STUB(NDIlib_destroy)
STUB(NDIlib_find_create_v2)
STUB(NDIlib_find_destroy)
STUB(NDIlib_find_get_current_sources)
STUB(NDIlib_find_wait_for_sources)
STUB(NDIlib_recv_create_v3)
STUB(NDIlib_recv_destroy)
STUB(NDIlib_recv_capture_v2)
STUB(NDIlib_recv_capture_v3)
STUB(NDIlib_recv_free_video_v2)
STUB(NDIlib_recv_free_audio_v2)
STUB(NDIlib_recv_free_audio_v3)
STUB(NDIlib_recv_free_metadata)
STUB(NDIlib_recv_get_no_connections)
STUB(NDIlib_framesync_create)
STUB(NDIlib_framesync_destroy)
#ifndef STUB_INCOMPLETE
STUB(NDIlib_framesync_capture_audio)
#endif
STUB(NDIlib_framesync_free_audio)
STUB(NDIlib_framesync_capture_video)
STUB(NDIlib_framesync_free_video)
STUB(NDIlib_send_create)
STUB(NDIlib_send_destroy)
STUB(NDIlib_send_send_audio_v2)
STUB(NDIlib_send_send_video_v2)
STUB(NDIlib_send_get_source_name)
STUB(NDIlib_send_get_no_connections)
