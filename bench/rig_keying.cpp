// Key-to-first-sample and last-sample-to-unkey times of kavrolive's keying
// path on a private JACK server (dummy backend): a ptt_guard on CAT PTT keys
// the rig, a short carrier plays through libkvcore, the guard unkeys once the
// output stream is done. Mean and worst over N transmissions.
//
//   rig_keying [N] [--rig MODEL] [--rig-port PORT] [--delay MS]
//
// Default: 50 transmissions, Hamlib's dummy rig in this process. Key-to-first
// is from the return of key() (the rig has acknowledged, delay_ms waited) to
// the first sample at the converter; last-to-unkey from the last sample at
// the converter (first + sequence length) to the return of unkey().
#include <libkvcore.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "audio/jack_server.h"
#include "rig/guard.h"
#include "rig/radio.h"

namespace {

double utc_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct stats {
    std::vector<double> v;
    void print(const char* name) const
    {
        double sum = 0.0, worst = 0.0;
        for (double x : v) {
            sum += x;
            worst = std::max(worst, x);
        }
        std::printf("%-22s mean %7.2f ms   worst %7.2f ms   (%zu)\n", name,
                    1e3 * sum / double(v.size()), 1e3 * worst, v.size());
    }
};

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
    int n = 50, model = kvrig::kModelDummy;
    std::string port;
    kvrig::guard_settings gs;
    gs.state_dir = "rig_keying_state";
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const bool more = a + 1 < argc;
        if (arg == "--rig" && more)
            model = std::atoi(argv[++a]);
        else if (arg == "--rig-port" && more)
            port = argv[++a];
        else if (arg == "--delay" && more)
            gs.delay_ms = std::atoi(argv[++a]);
        else
            n = std::max(1, std::atoi(argv[a]));
    }
    if (!kvjack::start()) {
        std::fprintf(stderr, "rig_keying: no JACK server: %s\n", kvjack::why_not().c_str());
        return 1;
    }
    std::string error;
    auto radio = kvrig::open(model, port, 0, &error);
    auto line = radio ? kvrig::make_cat_ptt(*radio) : nullptr;
    auto guard = line ? kvrig::ptt_guard::make(*line, gs, &error) : nullptr;
    const int dev = jack_device();
    if (!guard || dev < 0) {
        std::fprintf(stderr, "rig_keying: %s\n", dev < 0 ? "no JACK device" : error.c_str());
        return 1;
    }
    kvl_step carrier{};
    carrier.kind = KVL_STEP_CARRIER;
    carrier.seconds = 0.3;
    kvl_tx_settings ts{};
    kvl_tx_settings_default(&ts);
    kvtx_transmitter* tx = kvl_tx_create();
    kva_audio* audio = kvl_audio_create();
    stats first, last;
    for (int i = 0; i < n; ++i) {
        kvl_tx_start(tx, &ts, &carrier, 1);
        kvl_tx_report rep{};
        kvl_tx_status(tx, &rep);
        if (!guard->key()) {
            std::fprintf(stderr, "rig_keying: %s\n", guard->last_error().c_str());
            return 1;
        }
        const double keyed = utc_now();
        if (kvl_audio_start_output(audio, dev, tx) != 0) {
            std::fprintf(stderr, "rig_keying: %s\n", kvl_audio_last_error(audio));
            return 1;
        }
        while (kvl_audio_output_active(audio) == 1)
            sleep_ms(1);
        guard->unkey();
        const double unkeyed = utc_now();
        const double started = kvl_audio_output_started(audio);
        kvl_audio_stop_output(audio);
        first.v.push_back(started - keyed);
        last.v.push_back(unkeyed - (started + rep.total));
        sleep_ms(50);
    }
    kvl_audio_destroy(audio);
    kvl_tx_destroy(tx);
    std::printf("rig model %d%s%s, PTT delay %d ms, JACK server %s\n", model,
                port.empty() ? "" : " at ", port.c_str(), gs.delay_ms,
                kvjack::server_name().c_str());
    first.print("key to first sample");
    last.print("last sample to unkey");
    return 0;
}
