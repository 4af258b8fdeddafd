/* A C99 caller of libkavro: every function once, a KVS and a KVL frame made
 * from kvt_encode decoded back, and the documented error answers. Exits 1
 * on the first wrong answer. */
#include <libkavro.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "consumer_support.h"

#define RATE 12000
#define SECONDS 45

/* Adds a frame of n chips of 0.128 s keyed at freq Hz from start s. */
static void key(float* samples, const unsigned char* chips, int n, double freq, double start)
{
    int i;
    for (i = 0; i < RATE * SECONDS; i++) {
        long chip = (long)floor((i - start * RATE) / (0.128 * RATE));
        if (chip >= 0 && chip < n && chips[chip])
            samples[i] += (float)(0.02 * sin(6.283185307179586 * freq * i / RATE));
    }
}

int main(void)
{
    static float samples[RATE * SECONDS];
    unsigned char kvs[239], kvl[321];
    kvdec_settings settings;
    kvdec_spot spots[8];
    kvl_step step;
    kvt_decoder* d;
    unsigned long state = 1;
    int i, n;

    consumer_name = "consumer_libkavro";

    check(kvt_api_version() == 1, "kvt_api_version is not 1");
    check(strcmp(kvt_version(), "1.0.0") == 0, "kvt_version is not 1.0.0");
    check(strcmp(kvt_proto_name(KV_PROTO_KVS), "KAVRO S") == 0, "kvt_proto_name(2)");
    check(strcmp(kvt_proto_name(KV_PROTO_KVL), "KAVRO L") == 0, "kvt_proto_name(4)");
    check(strcmp(kvt_proto_name(KV_PROTO_OPERA), "") == 0, "kvt_proto_name(1)");
    check(kvt_frame_chips(KV_PROTO_KVS) == 239, "kvt_frame_chips(2)");
    check(kvt_frame_chips(KV_PROTO_KVL) == 321, "kvt_frame_chips(4)");
    check(kvt_frame_chips(6) == 0, "kvt_frame_chips(6)");
    check(kvt_encode(KV_PROTO_KVS, "DL1ABC", NULL, kvs, 238) == -1, "kvt_encode with capacity 238");
    check(kvt_encode(KV_PROTO_KVS, "DL1ABC", NULL, kvs, 239) == 239, "kvt_encode KVS");
    check(kvt_encode(KV_PROTO_KVL, "G4XYZ", "", kvl, 321) == -1, "kvt_encode KVL without locator");
    check(kvt_encode(KV_PROTO_KVL, "G4XYZ", "IO91", kvl, 321) == 321, "kvt_encode KVL");
    check(kvt_frame_step(KV_PROTO_KVL, "G4XYZ", "IO91", &step) == 0 &&
              step.kind == KVL_STEP_FRAME && step.count == 321 && step.proto == KV_PROTO_KVL &&
              step.symbol_seconds == 0.128 && memcmp(step.symbols, kvl, 321) == 0 &&
              strcmp(step.text, "G4XYZ IO91") == 0,
          "kvt_frame_step");
    check(kvt_frame_step(KV_PROTO_KVS, "DL-ABC", NULL, &step) == -1,
          "kvt_frame_step of a bad callsign");
    check(strcmp(kvt_last_error(NULL), "no decoder") == 0, "kvt_last_error(NULL)");
    kvt_destroy(NULL);

    for (i = 0; i < RATE * SECONDS; i++)
        samples[i] = (float)(0.05 * noise(&state));
    key(samples, kvs, 239, 1500.0, 2.0);
    key(samples, kvl, 321, 1400.0, 3.0);

    d = kvt_create();
    check(d != NULL, "kvt_create");
    if (!d)
        return 1;
    kvt_settings_default(&settings);
    check(settings.protocols == 7 && settings.freq == 1500 && settings.tol == 200,
          "kvt_settings_default");
    check(kvt_set_known(d, "dl1abc, g4xyz") == 2, "kvt_set_known");
    check(kvt_set_threads(NULL, 2) == -1, "kvt_set_threads(NULL)");
    check(kvt_set_threads(d, -1) == -1 && strcmp(kvt_last_error(d), "invalid argument") == 0,
          "kvt_set_threads(-1)");
    check(kvt_set_threads(d, 2) == 0, "kvt_set_threads");
    check(kvt_set_combine(NULL, 8) == -1, "kvt_set_combine(NULL)");
    check(kvt_set_combine(d, 65) == -1 && strcmp(kvt_last_error(d), "invalid argument") == 0,
          "kvt_set_combine(65)");
    check(kvt_set_combine(d, 8) == 0, "kvt_set_combine");

    n = kvt_decode(d, samples, RATE * SECONDS, RATE, &settings, spots, 8);
    check(kvt_spot_frames(NULL, 0) == -1, "kvt_spot_frames(NULL)");
    check(kvt_spot_frames(d, n) == -1, "kvt_spot_frames past the spots");
    /* a call that succeeds clears the error text again */
    check(n < 1 || kvt_spot_frames(d, 0) == 0, "kvt_spot_frames of a single frame");
    check(n == 2, "kvt_decode does not find both frames");
    if (n == 2) {
        check(strcmp(spots[0].call, "DL1ABC") == 0 && spots[0].protocol == KV_PROTO_KVS &&
                  strcmp(spots[0].locator, "") == 0,
              "KVS spot");
        check(
            fabs(spots[0].start - 2.0) < 0.1 && fabs(spots[0].end - spots[0].start - 30.592) < 1e-9,
            "KVS start and end");
        check(fabs(spots[0].freq - 1500.0) < 1.0, "KVS frequency");
        check(strcmp(spots[1].call, "G4XYZ") == 0 && spots[1].protocol == KV_PROTO_KVL &&
                  strcmp(spots[1].locator, "IO91") == 0,
              "KVL spot");
        check(
            fabs(spots[1].start - 3.0) < 0.1 && fabs(spots[1].end - spots[1].start - 41.088) < 1e-9,
            "KVL start and end");
    }
    check(strcmp(kvt_last_error(d), "") == 0, "error text after a decode");

    /* The frames ended at 32.6 s and 44.1 s: a window over the last 5 s holds the KVL frame only.
     */
    n = kvt_decode_recent(d, samples, RATE * SECONDS, RATE, &settings, spots, 5.0, 8);
    check(n == 1 && spots[0].protocol == KV_PROTO_KVL, "kvt_decode_recent");

    settings.protocols = 16;
    check(kvt_decode(d, samples, RATE * SECONDS, RATE, &settings, spots, 8) == -1 &&
              strcmp(kvt_last_error(d), "no protocol selected") == 0,
          "mask 16");
    settings.protocols = KV_PROTO_KVS;
    check(kvt_decode(d, NULL, RATE * SECONDS, RATE, &settings, spots, 8) == -1 &&
              strcmp(kvt_last_error(d), "invalid argument") == 0,
          "null samples");
    check(kvt_decode(d, samples, -1, RATE, &settings, spots, 8) == -1, "negative count");
    check(kvt_decode(d, samples, RATE * SECONDS, 0.0, &settings, spots, 8) == -1, "zero rate");
    check(kvt_decode_recent(d, samples, RATE * SECONDS, RATE, &settings, spots, 0.0, 8) == -1 &&
              strcmp(kvt_last_error(d), "invalid argument") == 0,
          "zero window");
    kvt_destroy(d);

    if (failures)
        return 1;
    printf("consumer_libkavro: all calls answered as documented\n");
    return 0;
}
