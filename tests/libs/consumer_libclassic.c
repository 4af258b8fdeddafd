/* A C99 caller of libclassic: every function once, a keyed OPERA frame made
 * from kvcl_encode decoded back, and the documented error answers. Exits 1
 * on the first wrong answer. */
#include <libclassic.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "consumer_support.h"

#define RATE 12000
#define SECONDS 45

int main(void)
{
    static float samples[RATE * SECONDS];
    unsigned char chips[239];
    kvdec_settings settings;
    kvdec_spot spots[8];
    kvl_step step;
    kvcl_decoder* d;
    unsigned long state = 1;
    int i, n;

    consumer_name = "consumer_libclassic";

    check(kvcl_api_version() == 1, "kvcl_api_version is not 1");
    check(strcmp(kvcl_version(), "1.0.0") == 0, "kvcl_version is not 1.0.0");
    check(strcmp(kvcl_proto_name(KV_PROTO_OPERA), "OPERA") == 0, "kvcl_proto_name(1)");
    check(strcmp(kvcl_proto_name(KV_PROTO_KVS), "") == 0, "kvcl_proto_name(2)");
    check(kvcl_frame_chips(KV_PROTO_OPERA) == 239, "kvcl_frame_chips(1)");
    check(kvcl_frame_chips(KV_PROTO_PI4) == 0, "kvcl_frame_chips(8)");
    check(kvcl_encode("DL1ABC", chips, 238) == -1, "kvcl_encode with capacity 238");
    check(kvcl_encode("DL1ABC", chips, 239) == 239, "kvcl_encode");
    check(kvcl_frame_step("DL1ABC", &step) == 0 && step.kind == KVL_STEP_FRAME &&
              step.count == 239 && step.proto == KV_PROTO_OPERA &&
              memcmp(step.symbols, chips, 239) == 0 && strcmp(step.text, "DL1ABC") == 0,
          "kvcl_frame_step");
    check(kvcl_frame_step("DL-ABC", &step) == -1, "kvcl_frame_step of a bad callsign");
    check(strcmp(kvcl_last_error(NULL), "no decoder") == 0, "kvcl_last_error(NULL)");
    kvcl_destroy(NULL);

    /* The frame at 1500 Hz from 2 s, keyed by its chips of 0.128 s, in noise. */
    for (i = 0; i < RATE * SECONDS; i++) {
        long chip = (long)((i - 2 * RATE) / (0.128 * RATE));
        double s = 0.05 * noise(&state);
        if (i >= 2 * RATE && chip < 239 && chips[chip])
            s += 0.02 * sin(6.283185307179586 * 1500.0 * i / RATE);
        samples[i] = (float)s;
    }

    d = kvcl_create();
    check(d != NULL, "kvcl_create");
    if (!d)
        return 1;
    kvcl_settings_default(&settings);
    check(settings.protocols == 7 && settings.freq == 1500 && settings.deep_search == 1,
          "kvcl_settings_default");
    check(kvcl_set_known(d, "dl1abc, pa3fxb") == 2, "kvcl_set_known");
    check(kvcl_set_threads(NULL, 2) == -1, "kvcl_set_threads(NULL)");
    check(kvcl_set_threads(d, -1) == -1 && strcmp(kvcl_last_error(d), "invalid argument") == 0,
          "kvcl_set_threads(-1)");
    check(kvcl_set_threads(d, 2) == 0, "kvcl_set_threads");
    check(kvcl_set_combine(NULL, 8) == -1, "kvcl_set_combine(NULL)");
    check(kvcl_set_combine(d, 65) == -1 && strcmp(kvcl_last_error(d), "invalid argument") == 0,
          "kvcl_set_combine(65)");
    check(kvcl_set_combine(d, 8) == 0, "kvcl_set_combine");

    n = kvcl_decode(d, samples, RATE * SECONDS, RATE, &settings, spots, 8);
    check(kvcl_spot_frames(NULL, 0) == -1, "kvcl_spot_frames(NULL)");
    check(kvcl_spot_frames(d, n) == -1, "kvcl_spot_frames past the spots");
    /* a call that succeeds clears the error text again */
    check(n < 1 || kvcl_spot_frames(d, 0) == 0, "kvcl_spot_frames of a single frame");
    check(n == 1, "kvcl_decode does not find the frame");
    if (n == 1) {
        check(strcmp(spots[0].call, "DL1ABC") == 0, "decoded callsign");
        check(spots[0].protocol == KV_PROTO_OPERA, "spot protocol");
        check(fabs(spots[0].start - 2.0) < 0.1, "spot start");
        check(fabs(spots[0].end - spots[0].start - 30.592) < 1e-9, "spot end");
        check(fabs(spots[0].freq - 1500.0) < 2.0, "spot frequency");
    }
    check(strcmp(kvcl_last_error(d), "") == 0, "error text after a decode");

    /* The frame ended at 32.6 s: a window over the last 5 s of 45 s misses it. */
    n = kvcl_decode_recent(d, samples, RATE * SECONDS, RATE, &settings, spots, 5.0, 8);
    check(n == 0, "kvcl_decode_recent reports a frame outside its window");
    n = kvcl_decode_recent(d, samples, RATE * SECONDS, RATE, &settings, spots, 15.0, 8);
    check(n == 1, "kvcl_decode_recent misses the frame inside its window");

    check(kvcl_set_coherent(NULL, 1) == -1, "kvcl_set_coherent(NULL)");
    check(kvcl_set_coherent(d, 1) == 0, "kvcl_set_coherent");
    n = kvcl_decode(d, samples, RATE * SECONDS, RATE, &settings, spots, 8);
    check(n == 1 && strcmp(spots[0].call, "DL1ABC") == 0, "kvcl_decode in coherent mode");
    check(kvcl_set_coherent(d, 0) == 0, "kvcl_set_coherent off");

    settings.protocols = 16;
    check(kvcl_decode(d, samples, RATE * SECONDS, RATE, &settings, spots, 8) == -1 &&
              strcmp(kvcl_last_error(d), "no protocol selected") == 0,
          "mask 16");
    check(kvcl_decode(d, NULL, RATE * SECONDS, RATE, &settings, spots, 8) == -1 &&
              strcmp(kvcl_last_error(d), "invalid argument") == 0,
          "null samples");
    kvcl_destroy(d);

    if (failures)
        return 1;
    printf("consumer_libclassic: all calls answered as documented\n");
    return 0;
}
