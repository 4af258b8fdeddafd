/* Built against the four installed libraries through their CMake package:
 * every library answers its version, a KVL frame of libkavro and an OPERA
 * frame of libclassic run through the transmitter of libkvcore, and
 * libquatro builds a PI4 frame. Exits 1 on the first wrong answer. */
#include <libclassic.h>
#include <libkavro.h>
#include <libkvcore.h>
#include <libquatro.h>

#include <stdio.h>
#include <string.h>

static int fail(const char* what)
{
    fprintf(stderr, "all_four: %s\n", what);
    return 1;
}

int main(void)
{
    kvl_step steps[3];
    kvl_tx_settings settings;
    kvtx_transmitter* tx;
    static float out[48000];
    long rendered = 0;
    int n;

    if (kvcl_api_version() != 1 || kvt_api_version() != 1 || pi4l_api_version() != 1 ||
        kvl_api_version() != 1)
        return fail("an interface version is not 1");
    if (strcmp(kvt_version(), "1.0.0") != 0 || strcmp(kvl_version(), "1.0.0") != 0)
        return fail("a version text is not 1.0.0");
    if (kvt_frame_step(KV_PROTO_KVL, "DL1ABC", "JO62", &steps[0]) != 0 || steps[0].count != 321)
        return fail("kvt_frame_step of a KVL frame");
    if (kvcl_frame_step("DL1ABC", &steps[1]) != 0 || steps[1].count != 239)
        return fail("kvcl_frame_step");
    if (pi4l_frame_step("OZ7IGY", NULL, &steps[2]) != 0 || steps[2].count != 146)
        return fail("pi4l_frame_step");

    tx = kvl_tx_create();
    if (!tx)
        return fail("kvl_tx_create");
    kvl_tx_settings_default(&settings);
    settings.rate = 8000;
    if (kvl_tx_start(tx, &settings, steps, 3) != 0) {
        fprintf(stderr, "all_four: kvl_tx_start: %s\n", kvl_tx_last_error(tx));
        kvl_tx_destroy(tx);
        return 1;
    }
    while ((n = kvl_tx_render(tx, out, 48000)) > 0)
        rendered += n;
    kvl_tx_destroy(tx);
    /* 41.088 s + 30.592 s + 24.333 s at 8000 Hz, and the final ramp. */
    if (rendered < 8000L * 96 || rendered > 8000L * 97)
        return fail("the sequence has not the length of its three frames");
    printf("all_four: three frames, %ld samples at 8000 Hz\n", rendered);
    return 0;
}
