/* A C99 caller of libquatro: every function once, a PI4 frame made by
 * pi4l_frame_step rendered as continuous-phase 4-FSK in noise and decoded
 * back, and the documented error answers. Exits 1 on a wrong answer. */
#include <libquatro.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "consumer_support.h"

#define RATE 12000
#define SECONDS 40
#define SYMBOL 2000 /* samples of 1/6 s */
#define START 3     /* s */

int main(void)
{
    static float samples[RATE * SECONDS];
    kvdec_settings settings;
    kvdec_spot spots[8];
    kvl_step step;
    pi4l_decoder* d;
    unsigned long state = 1;
    double phase = 0.0;
    int i, n;

    consumer_name = "consumer_libquatro";
    check(pi4l_api_version() == 1, "pi4l_api_version is not 1");
    check(strcmp(pi4l_version(), "1.0.0") == 0, "pi4l_version is not 1.0.0");
    check(strcmp(pi4l_proto_name(KV_PROTO_PI4), "PI4") == 0, "pi4l_proto_name(8)");
    check(strcmp(pi4l_proto_name(KV_PROTO_KVS), "") == 0, "pi4l_proto_name(2)");
    check(fabs(pi4l_frame_seconds() - 146.0 / 6.0) < 1e-12, "pi4l_frame_seconds");
    check(pi4l_frame_step("", "JO65", &step) == 0 && strcmp(step.text, "/JO65") == 0,
          "pi4l_frame_step of a locator");
    check(pi4l_frame_step("DL1ABC/P9", NULL, &step) == -1 && step.count == 0,
          "pi4l_frame_step of 9 characters");
    check(pi4l_frame_step("DL-ABC", NULL, &step) == -1, "pi4l_frame_step of a hyphen");
    check(pi4l_frame_step("g4jnt", NULL, &step) == 0 && step.kind == KVL_STEP_FRAME &&
              step.proto == KV_PROTO_PI4 && step.count == 146 && step.spacing == 234.375 &&
              step.offset == -117.1875 && strcmp(step.text, "G4JNT") == 0,
          "pi4l_frame_step");
    check(strcmp(pi4l_last_error(NULL), "no decoder") == 0, "pi4l_last_error(NULL)");
    pi4l_destroy(NULL);

    /* The frame at 800 Hz nominal from START s, about -12 dB in 2500 Hz. */
    for (i = 0; i < RATE * SECONDS; i++) {
        long k = (i - START * RATE) / SYMBOL;
        double s = 0.05 * noise(&state);
        if (i >= START * RATE && k < step.count) {
            phase +=
                6.283185307179586 * (800.0 + step.offset + step.spacing * step.symbols[k]) / RATE;
            s += 0.0115 * cos(phase);
        }
        samples[i] = (float)s;
    }

    d = pi4l_create();
    check(d != NULL, "pi4l_create");
    if (!d)
        return 1;
    pi4l_settings_default(&settings);
    check(settings.protocols == 7 && settings.pi4_freq == 800 && settings.pi4_tol == 150,
          "pi4l_settings_default");
    check(pi4l_set_known(d, "g4jnt, pa3fxb") == 2, "pi4l_set_known");
    check(pi4l_set_threads(NULL, 2) == -1, "pi4l_set_threads(NULL)");
    check(pi4l_set_threads(d, -1) == -1 && strcmp(pi4l_last_error(d), "invalid argument") == 0,
          "pi4l_set_threads(-1)");
    check(pi4l_set_threads(d, 2) == 0, "pi4l_set_threads");
    check(pi4l_decode(d, samples, RATE * SECONDS, RATE, &settings, spots, 8) == 0,
          "the default mask asks for no PI4");
    settings.protocols = KV_PROTO_PI4;
    n = pi4l_decode(d, samples, RATE * SECONDS, RATE, &settings, spots, 8);
    check(n == 1, "pi4l_decode does not find the frame");
    if (n == 1) {
        check(strcmp(spots[0].call, "G4JNT") == 0, "decoded message");
        check(spots[0].protocol == KV_PROTO_PI4 && spots[0].deep == 0, "spot protocol");
        check(fabs(spots[0].start - START) < 0.02, "spot start");
        check(fabs(spots[0].end - spots[0].start - 146.0 / 6.0) < 1e-9, "spot end");
        check(fabs(spots[0].freq - 800.0) < 1.5, "spot frequency");
        check(fabs(spots[0].snr + 12.0) < 1.5, "spot SNR");
    }
    check(strcmp(pi4l_last_error(d), "") == 0, "error text after a decode");

    /* The frame ended at 27.3 s of 40 s: a window of 10 s misses it, 15 s holds it. */
    n = pi4l_decode_recent(d, samples, RATE * SECONDS, RATE, &settings, spots, 10.0, 8);
    check(n == 0, "pi4l_decode_recent reports a frame outside its window");
    n = pi4l_decode_recent(d, samples, RATE * SECONDS, RATE, &settings, spots, 15.0, 8);
    check(n == 1, "pi4l_decode_recent misses the frame inside its window");

    /* Combining on: a single strong frame stays one spot of one frame, on a clock too. */
    check(pi4l_set_combine(d, -1.0) == -1 && strcmp(pi4l_last_error(d), "invalid argument") == 0,
          "pi4l_set_combine(-1)");
    check(pi4l_set_combine(d, 600.0) == 0, "pi4l_set_combine");
    n = pi4l_decode_recent_at(d, samples, RATE * SECONDS, RATE, &settings, spots, 15.0, 8,
                              1.8e9 + SECONDS);
    check(n == 1 && pi4l_spot_frames(d, 0) == 1 && pi4l_spot_frames(d, 1) == -1,
          "pi4l_decode_recent_at and pi4l_spot_frames");
    check(pi4l_set_combine(d, 0.0) == 0, "pi4l_set_combine(0)");

    settings.protocols = 16;
    check(pi4l_decode(d, samples, RATE * SECONDS, RATE, &settings, spots, 8) == -1 &&
              strcmp(pi4l_last_error(d), "no protocol selected") == 0,
          "mask 16");
    check(pi4l_decode(d, NULL, RATE * SECONDS, RATE, &settings, spots, 8) == -1 &&
              strcmp(pi4l_last_error(d), "invalid argument") == 0,
          "null samples");
    pi4l_destroy(d);

    if (failures)
        return 1;
    printf("consumer_libquatro: all calls answered as documented\n");
    return 0;
}
