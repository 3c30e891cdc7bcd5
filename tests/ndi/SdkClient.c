// ndi-sdk-client: a program written against the public NDI C interface alone, with declarations
// of its own, and linked to the library as such programs are. It stands in for the NDI programs
// users already have: it finds a source, receives it through a frame synchroniser and sends a tone
// of its own, then prints one JSON object with what it heard.
//
//   ndi-sdk-client --find FULLNAME --send NAME [--freq HZ] [--seconds S]
#include <math.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// ---- The public interface, as its documentation lays it out --------------------------------

typedef void* NDIlib_find_instance_t;
typedef void* NDIlib_recv_instance_t;
typedef void* NDIlib_send_instance_t;
typedef void* NDIlib_framesync_instance_t;

typedef struct {
    const char* p_ndi_name;
    const char* p_url_address;
} NDIlib_source_t;

typedef struct {
    bool show_local_sources;
    const char* p_groups;
    const char* p_extra_ips;
} NDIlib_find_create_t;

typedef struct {
    NDIlib_source_t source_to_connect_to;
    int32_t color_format;
    int32_t bandwidth;
    bool allow_video_fields;
    const char* p_ndi_recv_name;
} NDIlib_recv_create_v3_t;

typedef struct {
    const char* p_ndi_name;
    const char* p_groups;
    bool clock_video;
    bool clock_audio;
} NDIlib_send_create_t;

// Audio is planar: p_data holds one channel's samples after another's, and channel_stride_in_bytes
// is the distance between the starts of two channels. For the tone sent below that is 480 floats,
// 1920 bytes.
typedef struct {
    int sample_rate;
    int no_channels;
    int no_samples;
    int64_t timecode;
    float* p_data;
    int channel_stride_in_bytes;
    const char* p_metadata;
    int64_t timestamp;
} NDIlib_audio_frame_v2_t;

enum { COLOR_FORMAT_FASTEST = 100, BANDWIDTH_HIGHEST = 100 };
// As a frame's timecode, this value asks the library to make up the timecode itself.
static const int64_t TIMECODE_SYNTHESIZE = INT64_MAX;

bool NDIlib_initialize(void);
void NDIlib_destroy(void);
const char* NDIlib_version(void);
NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* settings);
bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t finder, uint32_t timeout_ms);
const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t finder,
                                                       uint32_t* count);
void NDIlib_find_destroy(NDIlib_find_instance_t finder);
NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* settings);
void NDIlib_recv_destroy(NDIlib_recv_instance_t receiver);
NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t receiver);
void NDIlib_framesync_capture_audio(NDIlib_framesync_instance_t sync,
                                    NDIlib_audio_frame_v2_t* frame, int sample_rate,
                                    int no_channels, int no_samples);
void NDIlib_framesync_free_audio(NDIlib_framesync_instance_t sync, NDIlib_audio_frame_v2_t* frame);
void NDIlib_framesync_destroy(NDIlib_framesync_instance_t sync);
NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* settings);
void NDIlib_send_send_audio_v2(NDIlib_send_instance_t sender, const NDIlib_audio_frame_v2_t* frame);
void NDIlib_send_destroy(NDIlib_send_instance_t sender);

// ---- The program ---------------------------------------------------------------------------

enum { RATE = 48000, BLOCK = 480, SEND_CHANNELS = 2 };
static const double TWO_PI = 6.283185307179586;

// Seconds on the monotonic clock, which setting the wall clock does not move. sleepUntil() waits
// on the same clock, so values from here can be used as its deadlines.
static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Sleeps to an absolute time on the clock of now(). A deadline already past returns at once, which
// lets a late main loop catch up.
static void sleepUntil(double when)
{
    struct timespec t;
    t.tv_sec = (time_t)when;
    // The cast above cut off the fraction, which becomes nanoseconds here: 12.25 gives 12 s and
    // 250000000 ns.
    t.tv_nsec = (long)((when - (double)t.tv_sec) * 1e9);
    // A signal ends the sleep early with a nonzero result. Since the deadline is absolute, the
    // same t serves for the retry and no remaining time has to be worked out.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) != 0) {
    }
}

// Prints text as a JSON string, quotes included. Text must not be null. Bytes from 0x20 up, UTF-8
// sequences among them, pass through unchanged apart from the quote and the backslash.
static void escaped(const char* text)
{
    putchar('"');
    // Read as unsigned, since with a signed char the bytes of a UTF-8 sequence would be negative
    // and be taken for control characters.
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
        if (*p == '"' || *p == '\\')
            printf("\\%c", *p);
        else if (*p < 0x20)
            printf("\\u%04x", *p);
        else
            putchar(*p);
    }
    putchar('"');
}

int main(int argc, char** argv)
{
    const char* find = NULL;
    const char* send = NULL;
    double freq = 1000.0;
    double seconds = 5.0;
    // Options are read in pairs: an unknown one is skipped along with its value, and a last one
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--find") == 0)
            find = argv[i + 1];
        else if (strcmp(argv[i], "--send") == 0)
            send = argv[i + 1];
        else if (strcmp(argv[i], "--freq") == 0)
            freq = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--seconds") == 0)
            seconds = atof(argv[i + 1]);
    }
    // atof() gives 0 for text that is not a number, so such a value ends up here too.
    if (!find || !send || freq <= 0 || seconds <= 0) {
        fprintf(stderr, "usage: ndi-sdk-client --find FULLNAME --send NAME [--freq HZ] [--seconds S]\n");
        return 64;
    }
    if (!NDIlib_initialize()) {
        fprintf(stderr, "ndi-sdk-client: NDIlib_initialize returned false\n");
        return 1;
    }

    // Both clock flags are off because the main loop paces the sending itself with sleepUntil().
    NDIlib_send_create_t sendSettings = {send, NULL, false, false};
    NDIlib_send_instance_t sender = NDIlib_send_create(&sendSettings);

    NDIlib_find_create_t findSettings = {true, NULL, NULL};
    NDIlib_find_instance_t finder = NDIlib_find_create_v2(&findSettings);
    NDIlib_recv_instance_t receiver = NULL;
    NDIlib_framesync_instance_t sync = NULL;

    static float block[SEND_CHANNELS * BLOCK];
    // -20 dB as a peak value, 0.1. A sine of that peak has an RMS of about 0.0707, which the
    // measurement below would report as -23.01.
    const double amplitude = pow(10.0, -20.0 / 20.0);
    double phase = 0.0;
    long sentBlocks = 0;
    int channels = 0;
    long crossings = 0;
    double sumSquares = 0.0;
    long measured = 0;
    // Kept from one block to the next, so that a crossing between two blocks is counted as well.
    float last = 0.0f;

    // The origin of the run's length, of the one-second mark before measuring and of the first
    // send deadline.
    const double start = now();
    double next = start;
    while (now() - start < seconds) {
        // Looked up once per pass, without waiting, until the source appears; the tone goes out
        // meanwhile.
        if (!receiver) {
            uint32_t count = 0;
            const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
            for (uint32_t i = 0; i < count; ++i) {
                if (sources[i].p_ndi_name && strcmp(sources[i].p_ndi_name, find) == 0) {
                    NDIlib_recv_create_v3_t recvSettings = {sources[i], COLOR_FORMAT_FASTEST,
                                                            BANDWIDTH_HIGHEST, true, NULL};
                    receiver = NDIlib_recv_create_v3(&recvSettings);
                    sync = NDIlib_framesync_create(receiver);
                    break;
                }
            }
        }
        if (sync) {
            NDIlib_audio_frame_v2_t frame;
            // Zeroed so that a frame the call leaves unfilled reads as having no channels and no
            // data.
            memset(&frame, 0, sizeof frame);
            // Zero channels asks for as many as the source has. Rate and length are fixed, so each
            // pass takes the same 10 ms that it sends.
            NDIlib_framesync_capture_audio(sync, &frame, RATE, 0, BLOCK);
            // The first second after the source is found is the synchroniser settling.
            if (frame.no_channels > 0 && frame.p_data && now() - start > 1.0) {
                channels = frame.no_channels;
                // Only the first channel is measured: in planar data it is the first no_samples
                // floats.
                for (int s = 0; s < frame.no_samples; ++s) {
                    const float v = frame.p_data[s];
                    sumSquares += (double)v * v;
                    // Zero counts as positive, so a wave that touches it is not counted twice:
                    // -0.1, 0, 0.1 makes one crossing.
                    if ((last < 0.0f) != (v < 0.0f))
                        ++crossings;
                    last = v;
                }
                measured += frame.no_samples;
            }
            // Each captured frame is given back, also when it was not measured.
            NDIlib_framesync_free_audio(sync, &frame);
        }

        for (int s = 0; s < BLOCK; ++s) {
            const float v = (float)(amplitude * sin(phase));
            for (int c = 0; c < SEND_CHANNELS; ++c)
                block[c * BLOCK + s] = v;
            // The phase runs on across blocks, so the tone has no jump at their edges, and
            // wrapping it keeps sin() precise on long runs. At 1000 Hz a cycle takes 48 samples.
            phase = fmod(phase + TWO_PI * freq / RATE, TWO_PI);
        }
        NDIlib_audio_frame_v2_t out = {RATE, SEND_CHANNELS, BLOCK, TIMECODE_SYNTHESIZE, block,
                                       BLOCK * (int)sizeof(float), NULL, 0};
        NDIlib_send_send_audio_v2(sender, &out);
        ++sentBlocks;
        // Advanced by 480 / 48000 = 0.01 s from the previous deadline, not from the current time,
        // so that delays do not add up and the average rate holds.
        next += (double)BLOCK / RATE;
        sleepUntil(next);
    }

    printf("{\"version\":");
    escaped(NDIlib_version());
    printf(",\"found\":%s,\"channels\":%d,", sync ? "true" : "false", channels);
    // With nothing measured, or pure silence, the level is printed as -200, because log10(0) is
    // minus infinity, which JSON cannot express.
    const double rms = measured > 0 ? sqrt(sumSquares / (double)measured) : 0.0;
    printf("\"rms_dbfs\":%.2f,", rms > 0 ? 20.0 * log10(rms) : -200.0);
    // A sine crosses zero twice a cycle: 2000 crossings in 48000 samples give 2000 * 48000 / 96000
    // = 1000 Hz.
    printf("\"freq_hz\":%.1f,", measured > 0 ? (double)crossings * RATE / (2.0 * (double)measured) : 0.0);
    printf("\"sent_blocks\":%ld}\n", sentBlocks);

    // Taken down in reverse of how they depend on each other: the synchroniser before the receiver
    // it reads from, and the library last.
    if (sync)
        NDIlib_framesync_destroy(sync);
    if (receiver)
        NDIlib_recv_destroy(receiver);
    NDIlib_find_destroy(finder);
    NDIlib_send_destroy(sender);
    NDIlib_destroy();
    return 0;
}
