// Capture and playback streams on one JACK client, created and destroyed in
// a loop through libkvcore, on a private JACK server (dummy backend): each
// cycle starts the capture, starts a carrier, wires the outputs to the inputs
// every --connect-th cycle, lets both run for a few periods, then destroys
// the audio object (both streams closed back to back). libjack's notification
// thread walks the client's port list without a lock while the ports of the
// second stream are unregistered; an unsettled teardown crashes here.
//
//   jack_teardown [CYCLES] [--connect N] [--run MS]
//
// Default: 2000 cycles, wired every 10th cycle, 60 ms running. Prints the
// cycles done every 100 and at the end; exit status 0 when all were done.
#include <libkvcore.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "audio/jack_server.h"

namespace {

int jack_device()
{
    int found = -1;
    for (int i = 0; i < kvl_audio_device_count(); ++i) {
        kvl_audio_device d{};
        if (kvl_audio_device_info(i, &d) == 0 && std::strstr(d.host_api, "JACK"))
            found = i;
    }
    return found;
}

}  // namespace

int main(int argc, char** argv)
{
    long cycles = 2000;
    int connect_every = 10, run_ms = 60;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const bool more = a + 1 < argc;
        if (arg == "--connect" && more)
            connect_every = std::atoi(argv[++a]);
        else if (arg == "--run" && more)
            run_ms = std::atoi(argv[++a]);
        else if (arg[0] != '-')
            cycles = std::atol(arg.c_str());
        else {
            std::fprintf(stderr, "usage: jack_teardown [CYCLES] [--connect N] [--run MS]\n");
            return 2;
        }
    }
    if (!kvjack::start()) {
        std::fprintf(stderr, "jack_teardown: %s\n", kvjack::why_not().c_str());
        return 1;
    }
    const int dev = jack_device();
    if (dev < 0) {
        std::fprintf(stderr, "jack_teardown: PortAudio shows no JACK device\n");
        return 1;
    }
    kvtx_transmitter* tx = kvl_tx_create();
    kvl_tx_settings s;
    kvl_tx_settings_default(&s);
    s.level = 0.05;
    kvl_step carrier{};
    carrier.kind = KVL_STEP_CARRIER;
    carrier.seconds = 10.0;

    const auto t0 = std::chrono::steady_clock::now();
    for (long c = 1; c <= cycles; ++c) {
        kva_audio* audio = kvl_audio_create();
        if (!audio || kvl_tx_start(tx, &s, &carrier, 1) != 0 ||
            kvl_audio_start_input(audio, dev, 0, 2.0) != 0 ||
            kvl_audio_start_output(audio, dev, tx) != 0) {
            std::fprintf(stderr, "jack_teardown: cycle %ld: %s\n", c,
                         audio ? kvl_audio_last_error(audio) : "out of memory");
            return 1;
        }
        if (c == 1)
            std::printf("output latency %.3f s\n", kvl_audio_output_latency(audio));
        if (connect_every > 0 && c % connect_every == 0)
            kvjack::connect_loopback();
        std::this_thread::sleep_for(std::chrono::milliseconds(run_ms));
        kvl_audio_destroy(audio);
        if (c % 100 == 0 || c == cycles) {
            const double sec =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("cycles %ld of %ld, %.1f s\n", c, cycles, sec);
            std::fflush(stdout);
        }
    }
    kvl_tx_destroy(tx);
    return 0;
}
