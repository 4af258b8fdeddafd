/* A C99 caller of libkvcore: every function once. An on/off-keyed frame is
 * rendered by the transmitter at 48 kHz, mixed with noise, pushed into a
 * capture without a device, read back at 12 kHz and found by the keying
 * detector; two reports of one transmission are arbitrated to one; the
 * documented error answers. Exits 1 on the first wrong answer. */
#define _POSIX_C_SOURCE 200112L /* setenv */
#include <libkvcore.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TX_RATE 48000
#define CHIPS 239

static int failures = 0;

static void check(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "consumer_libkvcore: %s\n", what);
        failures++;
    }
}

static unsigned long state = 1;

static unsigned long next(void)
{
    state = state * 6364136223846793005UL + 1442695040888963407UL;
    return state >> 11;
}

/* Gaussian noise (Box-Muller) from the generator above. */
static double noise(void)
{
    double u1 = (next() + 1.0) / 9007199254740994.0;
    double u2 = next() / 9007199254740992.0;
    return sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
}

static kvl_step timed(int kind, double seconds)
{
    kvl_step s;
    memset(&s, 0, sizeof s);
    s.kind = kind;
    s.seconds = seconds;
    return s;
}

int main(void)
{
    static float tone[TX_RATE * 32];
    static float captured[12000 * 40];
    kvl_step steps[2];
    kvl_tx_settings settings;
    kvl_tx_report report;
    kvl_audio_device device;
    kvl_audio_stats stats;
    kvdec_settings band;
    kvl_keyed_hit hits[4];
    kvdec_spot spots[2];
    kvtx_transmitter* tx;
    kva_audio* audio;
    int i, n, rendered, got;

    setenv("JACK_NO_START_SERVER", "1", 1); /* PortAudio only looks for a server */

    check(kvl_api_version() == 1, "kvl_api_version is not 1");
    check(strcmp(kvl_version(), "1.0.0") == 0, "kvl_version is not 1.0.0");
    check(kvl_chip_seconds() == 0.128, "kvl_chip_seconds is not 0.128");

    /* Transmitter: 0.5 s of carrier, then 239 chips of 0.128 s keyed at random. */
    kvl_tx_settings_default(&settings);
    check(settings.rate == 48000 && settings.tone == 1500 && settings.level == 0.5 &&
              settings.ramp == 0.005,
          "kvl_tx_settings_default");
    settings.level = 0.02;
    steps[0] = timed(KVL_STEP_CARRIER, 0.5);
    memset(&steps[1], 0, sizeof steps[1]);
    steps[1].kind = KVL_STEP_FRAME;
    steps[1].count = CHIPS;
    steps[1].symbol_seconds = 0.128;
    for (i = 0; i < CHIPS; i++)
        steps[1].symbols[i] = (unsigned char)(next() & 1);
    check(fabs(kvl_tx_step_seconds(&steps[1]) - 30.592) < 1e-9, "kvl_tx_step_seconds");
    check(kvl_tx_step_seconds(NULL) == -1, "kvl_tx_step_seconds(NULL)");
    check(strcmp(kvl_tx_last_error(NULL), "no transmitter") == 0, "kvl_tx_last_error(NULL)");
    tx = kvl_tx_create();
    check(tx != NULL, "kvl_tx_create");
    if (!tx)
        return 1;
    check(kvl_tx_start(tx, &settings, steps, 0) == -1 &&
              strcmp(kvl_tx_last_error(tx), "empty sequence") == 0,
          "kvl_tx_start without steps");
    check(kvl_tx_start(tx, &settings, steps, 2) == 0 && strcmp(kvl_tx_last_error(tx), "") == 0,
          "kvl_tx_start");
    check(kvl_tx_set_level(tx, 2.0) == -1 && kvl_tx_set_level(tx, 0.02) == 0, "kvl_tx_set_level");
    rendered = kvl_tx_render(tx, tone, TX_RATE * 32);
    /* (0.5 + 30.592) s and the 5 ms final ramp */
    check(rendered == (int)floor(31.092 * TX_RATE + 0.5) + 240, "kvl_tx_render length");
    kvl_tx_status(tx, &report);
    check(report.finished == 1 && report.step == -1, "kvl_tx_status after the end");
    kvl_tx_stop(tx);
    check(kvl_tx_render(tx, tone, 16) == 0, "kvl_tx_render after the end");

    /* The frame 2 s into 35 s of noise at 48 kHz, pushed in blocks. */
    audio = kvl_audio_create();
    check(audio != NULL, "kvl_audio_create");
    if (!audio)
        return 1;
    check(kvl_audio_available() == 1, "kvl_audio_available");
    n = kvl_audio_device_count();
    check(n >= 0, "kvl_audio_device_count");
    check(kvl_audio_device_info(n, &device) == -1, "kvl_audio_device_info past the last device");
    check(kvl_audio_start_input(audio, KVL_AUDIO_NONE, TX_RATE, 40.0) == 0,
          "kvl_audio_start_input");
    for (i = 0; i < 35 * TX_RATE; i += TX_RATE / 10) {
        float block[TX_RATE / 10];
        int k;
        for (k = 0; k < TX_RATE / 10; k++) {
            long t = i + k - 2L * TX_RATE;
            block[k] = (float)(0.05 * noise() + (t >= 0 && t < rendered ? tone[t] : 0.0f));
        }
        check(kvl_audio_push(audio, block, TX_RATE / 10, 1) == TX_RATE / 10, "kvl_audio_push");
    }
    kvl_audio_input_stats(audio, &stats);
    check(stats.rate == 12000 && fabs(stats.seconds - 35.0) < 1e-9 && stats.overruns == 0,
          "kvl_audio_input_stats");
    got = kvl_audio_last(audio, captured, 12000 * 40);
    check(got == 35 * 12000, "kvl_audio_last");

    band.freq = 1500;
    band.tol = 100;
    n = kvl_keyed(captured, got, 12000, &band, hits, 4, 30, 6);
    check(n == 1 && fabs(hits[0].freq - 1500) < 4 && hits[0].score >= 6,
          "kvl_keyed does not find the keyed frame");
    band.freq = 1200;
    check(kvl_keyed(captured, got, 12000, &band, hits, 4, 30, 6) == 0, "kvl_keyed off the frame");
    check(kvl_keyed(captured, got, 12000, &band, hits, 4, 2.9, 6) == -1, "kvl_keyed window 2.9 s");
    kvl_audio_stop_input(audio);
    check(kvl_audio_last(audio, captured, 10) == 0, "kvl_audio_last after the stop");

    /* Output needs a started sequence; the transmitter here has ended, which
     * still counts, so an invalid device is refused instead. */
    check(kvl_audio_start_output(audio, KVL_AUDIO_DEFAULT, NULL) == -1 &&
              strcmp(kvl_audio_last_error(audio), "no transmit sequence prepared") == 0,
          "kvl_audio_start_output without a transmitter");
    check(kvl_audio_start_output_at(audio, -3, tx, 0) == -1 &&
              strcmp(kvl_audio_last_error(audio), "no such output device") == 0,
          "kvl_audio_start_output_at on device -3");
    check(kvl_audio_output_active(audio) == 0, "kvl_audio_output_active");
    check(kvl_audio_output_started(audio) == 0, "kvl_audio_output_started");
    check(kvl_audio_output_latency(audio) == 0, "kvl_audio_output_latency");
    kvl_audio_stop_output(audio);
    check(strcmp(kvl_audio_last_error(NULL), "no audio") == 0, "kvl_audio_last_error(NULL)");
    kvl_audio_destroy(audio);
    kvl_tx_destroy(tx);

    /* An OPERA and a KVS report of one callsign 3 s apart: the OPERA one stays. */
    memset(spots, 0, sizeof spots);
    strcpy(spots[0].call, "DL1ABC");
    spots[0].protocol = KV_PROTO_OPERA;
    spots[0].start = 5;
    spots[0].end = 5 + 30.592;
    spots[0].freq = 1500;
    spots[1] = spots[0];
    spots[1].protocol = KV_PROTO_KVS;
    spots[1].start = 8;
    spots[1].end = 8 + 30.592;
    check(kvl_arbitrate(spots, 2) == 1 && spots[0].protocol == KV_PROTO_OPERA, "kvl_arbitrate");
    check(kvl_arbitrate(NULL, -1) == 0, "kvl_arbitrate(NULL, -1)");

    if (failures)
        return 1;
    printf("consumer_libkvcore: all calls answered as documented\n");
    return 0;
}
