/* Device numbers, device information and capture statistics of the sound-card
 * module. Plain C: pasted into the public header of libkvcore. */
#ifndef KVAUDIO_RECORDS_H
#define KVAUDIO_RECORDS_H

#include <stdint.h>

/* Device numbers besides the PortAudio indexes 0 .. count - 1. */
#define KVL_AUDIO_DEFAULT (-1) /* the default input (or output) device */
#define KVL_AUDIO_NONE (-2)    /* capture without a device, fed by the push call */

/* One PortAudio device. */
typedef struct kvl_audio_device {
    char name[128];    /* "" when PortAudio gives none */
    char host_api[32]; /* "" when unknown */
    int32_t max_input_channels;
    int32_t max_output_channels;
    double default_rate;       /* Hz */
    int32_t is_default_input;  /* 1 for PortAudio's default input device */
    int32_t is_default_output; /* 1 for PortAudio's default output device */
} kvl_audio_device;

/* Capture level and progress. Without a running capture: -120, -120, 0, 0, 0, 0. */
typedef struct kvl_audio_stats {
    double peak_dbfs; /* peak of the last completed 100 ms block, dB re 1.0; -120 when none */
    double rms_dbfs;  /* rms of that block, dBFS; -120 when none */
    double seconds;   /* capture samples stored since the start / capture rate */
    double latency;   /* input stream latency in seconds (0 in push mode) */
    int32_t overruns; /* input callbacks flagged with an overflow */
    int32_t rate;     /* capture rate in Hz (after decimation) */
} kvl_audio_stats;

#endif /* KVAUDIO_RECORDS_H */
