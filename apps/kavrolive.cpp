// kavrolive: the station program. Lists the sound devices (-l), transmits a
// sequence of frames, carrier and pauses once through the sound card (-s), or
// decodes the sound card (or a WAV file, -i) continuously in passes with the
// OPERA, KAVRO and PI4 decoder libraries, printing each frame once.
//
// It holds no signal processing of its own: the four libraries are bound at
// link time and found next to the program or in its parent folder.
//
// Exit status: 0 a finished run; 1 a library, device, file or transmitter
// failure; 2 a usage error.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/cliparse.h"
#include "apps/knownfile.h"
#include "apps/livecomb.h"
#include "apps/livedec.h"
#include "apps/livehush.h"
#include "apps/liveiq.h"
#include "apps/liveparse.h"
#include "apps/livesdr.h"
#include "apps/livestate.h"
#include "apps/rectime.h"
#include "apps/stationcli.h"
#include "core/iqread.h"
#include "core/kvclean.h"
#include "core/riff.h"
#include "core/sndread.h"
#include "core/wavread.h"
#include "libclassic.h"
#include "libkavro.h"
#include "libkvcore.h"
#include "libquatro.h"
#include "rig/guard.h"
#include "rig/radio.h"
#include "rig/schedule.h"

namespace {

// Set by on_signal (SIGINT, SIGTERM), polled by the loops.
volatile std::sig_atomic_t quit = 0;

// The PTT is released in the handler itself, not when a loop next looks.
void on_signal(int)
{
    quit = 1;
    kvrig::unkey_from_signal();
}

// The options for getopt_long ('+': the scan stops at the first argument
// that is not an option; ':' after a letter: it takes a value).
// The long-only options of the rig, numbered past every letter and past the
// station options (256 on, apps/stationcli.h).
enum rig_option : int {
    kOptRig = 320,
    kOptRigPort,
    kOptRigSpeed,
    kOptPtt,
    kOptPttPort,
    kOptPttDelay,
    kOptMaxKey,
    kOptEvery,
    kOptOffset,
    kOptListen,
    kOptIq,
    kOptIqSwap,
    kOptNoCombine,
    kOptPi4Window,
    kOptKeyedWindow,
};
// How long a file still being written may stay without growing (-i).
constexpr int kOptFollow = 340;
static_assert(static_cast<int>(kStationSpool) < static_cast<int>(kOptRig),
              "the station and rig options share no number");
static_assert(static_cast<int>(kOptListen) < static_cast<int>(kSdrArgs),
              "the rig and SDR options share no number");
constexpr const char* kShortOptions = "+:ld:i:FT:s:C:L:o:a:g:f:t:p:c:w:P:vnN:jhV";
const option kLongOptions[] = {
    {"list", no_argument, nullptr, 'l'},
    {"input-device", required_argument, nullptr, 'd'},
    {"file", required_argument, nullptr, 'i'},
    {"fast", no_argument, nullptr, 'F'},
    {"time", required_argument, nullptr, 'T'},
    {"transmit", required_argument, nullptr, 's'},
    {"call", required_argument, nullptr, 'C'},
    {"locator", required_argument, nullptr, 'L'},
    {"output-device", required_argument, nullptr, 'o'},
    {"tone", required_argument, nullptr, 'a'},
    {"level", required_argument, nullptr, 'g'},
    {"freq", required_argument, nullptr, 'f'},
    {"tol", required_argument, nullptr, 't'},
    {"protocols", required_argument, nullptr, 'p'},
    {"known", required_argument, nullptr, 'c'},
    {"spread", required_argument, nullptr, 'w'},
    {"period", required_argument, nullptr, 'P'},
    {"verbose", no_argument, nullptr, 'v'},
    {"parallel", no_argument, nullptr, 'n'},
    {"threads", required_argument, nullptr, 'N'},
    {"json", no_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    KV_STATION_LONG_OPTIONS,
    {"report", optional_argument, nullptr, kStationReport},
    {"spool", required_argument, nullptr, kStationSpool},
    // Rig control: long options only.
    {"rig", required_argument, nullptr, kOptRig},
    {"rig-port", required_argument, nullptr, kOptRigPort},
    {"rig-speed", required_argument, nullptr, kOptRigSpeed},
    {"ptt", required_argument, nullptr, kOptPtt},
    {"ptt-port", required_argument, nullptr, kOptPttPort},
    {"ptt-delay", required_argument, nullptr, kOptPttDelay},
    {"max-key", required_argument, nullptr, kOptMaxKey},
    {"every", required_argument, nullptr, kOptEvery},
    {"offset", required_argument, nullptr, kOptOffset},
    {"listen", no_argument, nullptr, kOptListen},
    {"follow", required_argument, nullptr, kOptFollow},
    // SDR receivers: long options only.
    KV_SDR_LONG_OPTIONS,
    // I/Q input: long options only.
    {"iq", no_argument, nullptr, kOptIq},
    {"iq-swap", no_argument, nullptr, kOptIqSwap},
    {"no-combine", no_argument, nullptr, kOptNoCombine},
    {"pi4-window", required_argument, nullptr, kOptPi4Window},
    {"keyed-window", required_argument, nullptr, kOptKeyedWindow},
    {nullptr, 0, nullptr, 0},
};
// A stage's status when the next one is to run; any other is the exit status.
constexpr int kGoOn = -1;
// The widest band of an SDR decoded with --iq, Hz (as a stereo sound card's).
constexpr double kSdrBandHz = 192000.0;
constexpr int kSpotsMax = 96;  // spot buffer of one pass
constexpr double kWindowSeconds = 45.0;
constexpr double kPassNeeds = 31.0;  // s of audio before the first pass
constexpr double kRingSeconds = 60.0;
constexpr int kStatusEvery = 20;  // periods between status lines without -v

struct tx_free {
    void operator()(decltype(kvl_tx_create()) t) const { kvl_tx_destroy(t); }
};
struct audio_free {
    void operator()(decltype(kvl_audio_create()) a) const { kvl_audio_destroy(a); }
};
using tx_ptr = std::unique_ptr<std::remove_pointer_t<decltype(kvl_tx_create())>, tx_free>;
using audio_ptr = std::unique_ptr<std::remove_pointer_t<decltype(kvl_audio_create())>, audio_free>;

// A file held open for block reads, closed on every return.
struct blocks_holder {
    audio_blocks b{};
    // Runs on each return of decode_file, also when the open has failed, so the struct starts out
    // zeroed rather than with random contents.
    ~blocks_holder() { audio_blocks_close(&b); }
};

// The decoding state (zeroed at the start of a run).
struct live_state {
    live_decoders decoders;
    live_comb comb;  // repeated OPERA and KAVRO frames combined over minutes
    kvdec_settings settings{};
    double period = 3.0;  // P, s
    int32_t verbose = 0;
    bool json = false;      // -j: spots as JSON objects
    bool parallel = false;  // -n: the three decoders side by side
    std::string source;     // the WAV file or the device, named in JSON spots
    seen_entry seen[LIVE_SEEN_MAX]{};
    int32_t seen_count = 0;
    int32_t spots_printed = 0;
    int32_t passes = 0;      // including failed ones
    double longest = 0.0;    // s of processor time
    bool succeeded = false;  // a pass has run without a decoder error
    std::string failure;     // the text of the last failed pass
    int64_t replaced = 0;    // bad samples replaced by silence before the passes
    // The station's record (null when none is kept) and its messages.
    station::Recorder* record = nullptr;
    station_errors record_said;

    // --rig: the dial, read at each pass (NaN when unknown); a failed read is
    // reported once.
    kvrig::radio* rig = nullptr;
    double dial_hz = NAN;
    bool dial_failed = false;

    // --sdr: the receiver in place of the sound card (null without), and its
    // centre, the dial over the rig's.
    const live_sdr_options* sdr = nullptr;
    double sdr_dial_hz = NAN;

    // --iq: the samples are complex, the band is decoded in tiles; the
    // budget of tiles is lowered while the passes fall behind real time.
    bool iq = false;
    bool iq_swap = false;                        // left Q, right I
    bool freq_given = false, tol_given = false;  // -f, -t: else the whole band
    bool real_time = false;                      // live, or a file without -F: passes can be late
    live_iq_budget budget;
    double pass_wall = 0.0;  // wall seconds of the last pass
    double last_now = NAN;   // `now` of the last pass
    int late = 0;            // passes longer than their period
    live_clock clock;        // the frames' start offsets from the minute
};

// Option values of one run.
struct options {
    int in_device = -1;
    bool in_given = false;
    int out_device = -1;
    bool out_given = false;
    const char* wav = nullptr;
    bool fast = false;
    double follow = 5.0;       // s a growing file may rest before its end is taken
    bool start_given = false;  // -T
    double start = 0.0;        // -T as UTC seconds
    const char* seq = nullptr;
    const char* call = nullptr;
    const char* locator = nullptr;
    std::string known;  // -c: the names, from the list or its file
    double tone = 1500.0;
    double level = 0.5;
    double period = 3.0;
    bool list = false;
    bool verbose = false;
    bool json = false;
    bool parallel = false;
    int32_t threads = 1;  // -N: worker threads of each decoder
    bool iq = false;      // --iq, --iq-swap: complex baseband, left I (swapped: left Q)
    bool iq_swap = false;
    bool freq_given = false;  // -f, -t: otherwise an I/Q band is decoded whole
    bool tol_given = false;
    station_cli station;  // --my-call, --log, --db, --report, ...

    // Rig control and the beacon schedule.
    int rig = 0;  // Hamlib model, 0 = none
    std::string rig_port;
    int rig_speed = 0;  // 0 = the backend's default
    kvrig::ptt_method ptt = kvrig::ptt_method::vox;
    std::string ptt_port;
    int ptt_delay = 0;  // ms
    double max_key = 600.0;
    bool every_given = false;
    double every = 0.0;  // min
    bool offset_given = false;
    double offset = 0.0;  // s
    bool listen = false;

    live_sdr_options sdr;  // --sdr, --sdr-freq, ...
    // Repeated PI4 frames combined over the last pi4_window minutes (0 = off).
    bool combine = true;
    double pi4_window = 10.0;
    // OPERA and KAVRO frames combined over the last keyed_window minutes (0 = off).
    double keyed_window = 4.5;
};

// The rig objects of a run, made before any audio object so that they go
// after it: the guard first, then its line, then the radio.
struct rig_parts {
    std::unique_ptr<kvrig::radio> radio;
    std::unique_ptr<kvrig::ptt_line> line;
    std::unique_ptr<kvrig::ptt_guard> guard;
};

void usage(std::FILE* out, const char* prog)
{
    const char* opera = kvcl_proto_name(KV_PROTO_OPERA);
    std::fprintf(out,
                 "kavrolive %s - continuous KAVRO / %s / PI4 decoder and audio transmitter\n\n",
                 kvl_version(), opera);
    std::fprintf(out, "usage: %s -l                    list the audio devices\n", prog);
    std::fprintf(out, "       %s [-d DEV] [options]    decode the sound card continuously\n", prog);
    std::fprintf(out, "       %s -i FILE.wav [-F] [-T HHMMSS|YYYY-MM-DDTHH:MM:SS] [options]\n",
                 prog);
    std::fputs("                               same, from a WAV file at real speed (-F: fast)\n",
               out);
    std::fprintf(out, "       %s -s SEQ -C CALL [-L LOC] [-o DEV] [-a HZ] [-g LEVEL]\n", prog);
    std::fputs(
        "                               transmit a sequence (audio; PTT by VOX or --ptt)\n"
        "\n"
        "  -l, --list               list the audio devices\n"
        "  -d, --input-device DEV   the sound card to decode (default: the default input)\n"
        "  -i, --file FILE.wav      decode a WAV file instead\n"
        "  -F, --fast               the file as fast as it decodes\n"
        "      --follow SEC         a file still being written is followed until it has\n"
        "                           not grown for SEC s (default 5; 0: as it was at open)\n"
        "  -T, --time HHMMSS|YYYY-MM-DDTHH:MM:SS\n"
        "                           UTC start of the file (default: from the recording:\n"
        "                           bext, file name, modification time)\n"
        "  -s, --transmit SEQ       transmit the sequence SEQ once\n"
        "  -C, --call CALL          the callsign of the frames sent\n"
        "  -L, --locator LOC        the locator of KVL and PI4 frames\n"
        "  -o, --output-device DEV  the sound card to transmit on\n"
        "  -a, --tone HZ            tone of the frames sent (default 1500)\n"
        "  -g, --level LEVEL        peak level of the audio sent (default 0.5)\n"
        "\n"
        "decoding options:\n"
        "  -f, --freq HZ            centre of the search (default 1500)\n"
        "  -t, --tol HZ             half-width of the search (default 200)\n"
        "  -p, --protocols LIST     protocols: classic, kvs, kvl, kavro, all (default all), pi4\n"
        "  -c, --known CALLS        known callsigns, comma-separated, or a file of them\n"
        "                           (deep search)\n"
        "  -w, --spread HZ          rain scatter mode, spread in Hz\n"
        "  -P, --period SEC         period of the passes (default 3)\n"
        "  -v, --verbose            details: frame-to-display delay, status at each pass\n"
        "  -n, --parallel           the three decoders side by side, each in a thread of its own\n"
        "  -N, --threads N          worker threads of each decoder (default 1; 0 = one per core)\n"
        "  -j, --json               spots as JSON objects on standard output, one per line\n"
        "      --iq                 the input is I/Q (complex baseband): left I, right Q, a\n"
        "                           file (-i) or a sound card of two channels (-d) at its\n"
        "                           rate up to 192000 Hz; every protocol of -p is decoded\n"
        "                           across the band (default: all of it, or -f +- -t as\n"
        "                           offsets from the centre) in tiles, on -N threads;\n"
        "                           spots carry the offset from the centre (RF with --dial)\n"
        "      --iq-swap            the same, left Q and right I (mirrors the band)\n"
        "      --no-combine         no combining of repeated frames (by default a message\n"
        "                           found only by combining N frames is printed with N=N\n"
        "                           after it, \"frames\" in JSON)\n"
        "      --pi4-window MIN     PI4 frames combined from the last MIN minutes (default 10)\n"
        "      --keyed-window MIN   OPERA and KAVRO frames combined from the last MIN minutes\n"
        "                           of audio, tried once a minute (default 4.5; 0: none)\n"
        "\n"
        "the station's record (each spot before it is printed):\n"
        "  --my-call CALL           own callsign\n"
        "  --my-locator LOC         own Maidenhead locator (4, 6 or 8 characters)\n"
        "  --dial HZ                dial frequency: RF = dial + audio frequency\n"
        "  --log FILE               append each spot to the decode log FILE\n"
        "  --db FILE                commit each spot to the station database FILE\n"
        "  --report[=HOST:PORT]     report the spots to PSK Reporter (default: its\n"
        "                           collector), spooled so that none is lost; needs\n"
        "                           --my-call and --my-locator\n"
        "  --spool FILE             the reports' spool without --db (default:\n"
        "                           $XDG_STATE_HOME/kavro/report-spool.db)\n"
        "  --udp HOST[:PORT]        decodes to logging programs as WSJT-X UDP messages\n"
        "                           (default port 2237)\n"
        "  --config FILE            station settings (default:\n"
        "                           $XDG_CONFIG_HOME/kavro/station.conf, if it exists);\n"
        "                           the command line wins\n"
        "  -h, --help               this text\n"
        "  -V, --version            the version\n"
        "\n"
        "rig control (Hamlib) and beacon schedules:\n"
        "      --rig MODEL          Hamlib model (1 dummy, 2 rigctld over the network)\n"
        "      --rig-port PORT      serial device or HOST:PORT (default port 4532)\n"
        "      --rig-speed BAUD     serial speed of the rig\n"
        "      --ptt cat|rts|dtr|vox  how the transmitter is keyed (default vox)\n"
        "      --ptt-port DEV       serial device of the RTS or DTR line (default the rig's)\n"
        "      --ptt-delay MS       from keying to the first sample (default 0)\n"
        "      --max-key SEC        the PTT is released after SEC keyed (default 600)\n"
        "      --every MIN          the sequence every MIN minutes on UTC (1..1440)\n"
        "      --offset SEC         the start within the period (default 0)\n"
        "      --listen             decode the sound card between transmissions\n"
        "\n"
        "SDR receivers (SoapySDR), in place of the sound card:\n"
        "      --sdr ARGS           the device of these SoapySDR arguments (-l lists\n"
        "                           them), heard as USB with the dial at its centre;\n"
        "                           with --iq its band (up to 192 kHz) decoded whole\n"
        "      --sdr-freq HZ        centre frequency, the dial of the spots' RF\n"
        "      --sdr-rate HZ        the device's sample rate (default its own)\n"
        "      --sdr-gain DB        receiver gain (default the device's)\n"
        "      --sdr-ppm PPM        the oscillator's error, corrected\n"
        "\n"
        "sequence: steps separated by commas - classic, kvs, kvl, pi4 (frames),\n"
        "  carrier:SEC, pause:SEC (PTT held), rest:SEC (PTT released),\n"
        "  cw[:WPM] (the callsign in Morse code, default 12 wpm).\n"
        "  e.g. -s kvl,carrier:10,pause:5,classic,cw -C Q6ABC -L JN12AX\n"
        "  -s carrier:30 is a 30 s tune. -a tone (1500 Hz), -g peak level (0.5)\n",
        out);
}

void sleep_seconds(double s)
{
    // Written as a negation so that NaN returns here as well as zero and negative values.
    if (!(s > 0.0))
        return;
    timespec ts{};
    // Splits whole seconds from the fraction because nanosleep refuses a tv_nsec of 1e9 or more:
    // 1.25 s becomes 1 s and 250000000 ns.
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    // A signal ends the sleep early and the remainder is not slept, so a loop gets to test quit at
    // once after Ctrl-C.
    nanosleep(&ts, nullptr);
}

// Negative, zero or positive in the manner of strcmp; the sort in pass uses only the negative
// case.
int cmp_start(const kvdec_spot& a, const kvdec_spot& b)
{
    return a.start < b.start ? -1 : a.start > b.start ? 1 : 0;
}

void status_line(const live_state& st, const kvl_audio_stats& stats)
{
    // With I/Q: the last pass against the period, the tiles and the clock.
    std::string iq;
    if (st.iq) {
        iq = cli_format(", pass %.1f s of %.0f s (%d late), %d tile(s)", st.pass_wall, st.period,
                        st.late, st.budget.tiles);
        iq += st.clock.count() > 0 ? cli_format(", clock %+.1f s (%zu frame(s))", st.clock.median(),
                                                st.clock.count())
                                   : std::string(", clock unknown");
    }
    std::fprintf(stderr,
                 "[%s] level %4.0f dBFS peak, %4.0f dBFS rms, %d Hz, %d overrun(s), %d pass(es), "
                 "longest %.2f s, "
                 "%d spot(s)%s%s\n",
                 fmt_utc(now_utc()).c_str(), stats.peak_dbfs, stats.rms_dbfs, stats.rate,
                 stats.overruns, st.passes, st.longest, st.spots_printed, iq.c_str(),
                 st.comb.passes() > 0
                     ? cli_format(", combining pass %.2f s", st.comb.last_seconds()).c_str()
                     : "");
}

// Processor time of the whole process, not time on the clock: two threads busy for one second
// count as two seconds. Only differences between two calls are used.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The sub-mode word of a protocol, as classicd's JSON gives it: the Op05 of
// the live OPERA frame, S and L for KAVRO's short and long frames, none for PI4.
const char* submode_of(int32_t protocol)
{
    switch (protocol) {
    case KV_PROTO_OPERA: return "05";
    case KV_PROTO_KVS: return "S";
    case KV_PROTO_KVL: return "L";
    default: return "";
    }
}

// One spot as a JSON object on one line: every field, the frame's start and
// end as UTC seconds since 1970, the file or device it came from, the start
// as ISO 8601 and the sub-mode, and for a combined decode the frames it
// combined. Without its line end.
std::string spot_json(const live_state& st, const kvdec_spot& s, double start, double end,
                      int frames)
{
    nlohmann::ordered_json j;
    j["source"] = st.source;
    j["utc"] = fmt_utc(start);
    j["protocol"] = live_proto_name(s.protocol);
    j["call"] = s.call;
    j["locator"] = s.locator;
    j["deep"] = s.deep != 0;
    j["start"] = start;
    j["end"] = end;
    j["freq"] = s.freq;
    j["drift"] = s.drift;
    j["snr"] = s.snr;
    j["contrast"] = s.contrast;
    j["time"] = rec_iso(start);
    j["submode"] = submode_of(s.protocol);
    if (!std::isnan(st.dial_hz))
        j["rf"] = kvrig::rf_hz(st.dial_hz, s.freq);
    if (frames > 1)
        j["frames"] = frames;
    // A path that is not UTF-8 keeps its place, its bad bytes replaced.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A spot into the station's record, before its line is printed.
void record_spot(live_state& st, const kvdec_spot& s, double start, const std::string& line)
{
    station::Spot spot;
    spot.utc = start;
    spot.protocol = live_proto_name(s.protocol);
    // "KAVRO S" and "KAVRO L" name their frame already: no sub-mode beside.
    spot.submode = s.protocol == KV_PROTO_OPERA ? submode_of(s.protocol) : "";
    spot.call = s.call;
    spot.locator = s.locator;
    spot.freq_hz = s.freq;
    if (!std::isnan(st.dial_hz))  // the rig's dial wins over --dial
        spot.rf_hz = kvrig::rf_hz(st.dial_hz, s.freq);
    spot.snr = s.snr;
    spot.drift = s.drift;
    spot.deep = s.deep != 0;
    spot.source = st.source;
    spot.line = line;
    std::string err;
    if (!st.record->record(spot, err))
        std::fprintf(stderr, "%s\n", err.c_str());
}

// The station record's timers, from the loops.
void record_tick(live_state& st)
{
    std::string err;
    if (st.record && !st.record->tick(err))
        st.record_said.say(err);
}

// The rig's dial, read at each pass; a failure is reported once until a read
// succeeds again.
void read_dial(live_state& st)
{
    if (!std::isnan(st.sdr_dial_hz))
        st.dial_hz = st.sdr_dial_hz;
    if (!st.rig || st.sdr)
        return;
    const std::optional<double> hz = st.rig->get_freq();
    st.dial_hz = hz ? *hz : NAN;
    if (!hz && !st.dial_failed)
        std::fprintf(stderr, "kavrolive: %s\n", st.rig->last_error().c_str());
    st.dial_failed = !hz;
}

// The band of an I/Q capture of rate Hz: -f and -t when given, else the
// whole band around the centre.
void iq_band(live_state& st, int rate)
{
    if (!st.freq_given)
        st.settings.freq = 0.0;
    if (!st.tol_given)
        st.settings.tol = live_iq_half_band(rate);
}

// A pass of I/Q that took longer than its period says so, and the tiles of
// the next are fewer; passes well within it win the tiles back.
void keep_up(live_state& st, double wall)
{
    st.pass_wall = wall;
    if (!st.iq || !st.real_time)
        return;
    if (wall > st.period)
        ++st.late;
    const int before = st.budget.tiles;
    if (!st.budget.after_pass(wall, st.period))
        return;
    if (st.budget.tiles < before)
        std::fprintf(stderr,
                     "kavrolive: a pass took %.1f s of a %.0f s period; at most %d tile(s) per "
                     "pass now\n",
                     wall, st.period, st.budget.tiles);
    else if (st.verbose)
        std::fprintf(stderr, "kavrolive: passes keep up again; at most %d tile(s) per pass\n",
                     st.budget.tiles);
}

// Prints a spot (frames: those it combined) and records it; false, with
// quit set, when standard output fails.
bool print_spot(live_state& st, const kvdec_spot& s, double start, double end, int frames,
                double now, double d)
{
    const std::string combined = frames > 1 ? cli_format(" N=%d", frames) : "";
    const std::string line =
        st.json ? spot_json(st, s, start, end, frames)
                : cli_format("%s %4.0f %7.1f  %s : %s%s%s%s%s", fmt_utc(start).c_str(), s.snr,
                             s.freq, live_proto_name(s.protocol), s.call, s.locator[0] ? " " : "",
                             s.locator, combined.c_str(), s.deep ? " *" : "");
    if (st.record)
        record_spot(st, s, start, line);
    std::printf("%s\n", line.c_str());
    // With -j standard output holds JSON only: the details go to standard error.
    if (st.verbose)
        std::fprintf(st.json ? stderr : stdout,
                     "      frame ended %.1f s before this pass, pass %.2f s\n", now - end, d);
    if (!cli_output_ok("kavrolive")) {
        quit = 1;  // spots that cannot be written are not decoded on unseen
        return false;
    }
    st.comb.printed(s, start, frames);
    ++st.spots_printed;
    return true;
}

// The keyed history takes the pass's new samples (real audio only); when a
// combining pass is due (flush: at the end of a file, for what is left) the
// history is decoded and the combined spots not printed yet come out, dated
// by their last frame.
void keyed_combine(live_state& st, const float* samples, int count, int rate, double now,
                   bool flush)
{
    if (!st.comb.on() || st.iq || quit)
        return;
    if (samples)
        st.comb.add(samples, count, rate, now);
    if (!st.comb.due(flush))
        return;
    kvdec_spot spots[kSpotsMax];
    int frames[kSpotsMax];
    double w = 0.0;
    const char* failed = nullptr;
    int n = 0;
    try {
        n = st.comb.decode(&st.settings, st.parallel, spots, frames, kSpotsMax, &w, &failed);
    } catch (const std::bad_alloc&) {
        return;  // without memory the combining pass is left out; the ordinary ones go on
    }
    if (n < 0) {
        std::fprintf(stderr, "kavrolive: %s\n", failed ? failed : "combining failed");
        return;
    }
    std::vector<int> order(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        order[static_cast<size_t>(k)] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return cmp_start(spots[a], spots[b]) < 0; });
    for (const int k : order) {
        const double start = w + spots[k].start;
        if (!st.comb.wanted(spots[k], start))
            continue;
        if (!print_spot(st, spots[k], start, w + spots[k].end, frames[k], now,
                        st.comb.last_seconds()))
            return;
    }
}

// One pass over count samples (I/Q: complex samples) at rate Hz, the last
// taken at UTC time now.
void pass(live_state& st, const float* samples, int count, int rate, double now)
{
    read_dial(st);
    const double c0 = cpu_seconds();
    const double wall0 = now_utc();
    const double block = static_cast<double>(count) / rate;
    double recent = pass_recent(!st.succeeded, st.period, block);
    // With I/Q a late pass asks for the frames that ended since the last
    // one, so that none falls between the two.
    if (st.iq && st.succeeded)
        recent = live_iq_recent(recent, block, now, st.last_now);
    st.last_now = now;
    kvdec_spot spots[kSpotsMax];
    const char* failed = nullptr;
    st.decoders.set_clock(now);
    int n = st.decoders.decode(samples, count, rate, &st.settings, recent, st.parallel, spots,
                               kSpotsMax, &failed, st.iq ? st.budget.tiles : 0);
    keep_up(st, now_utc() - wall0);
    if (failed) {
        std::fprintf(stderr, "kavrolive: %s\n", failed);
        st.failure = failed;
        ++st.passes;
        st.longest = std::max(st.longest, cpu_seconds() - c0);
        return;
    }
    std::stable_sort(spots, spots + n,
                     [](const kvdec_spot& a, const kvdec_spot& b) { return cmp_start(a, b) < 0; });
    ++st.passes;
    const double d = cpu_seconds() - c0;
    st.longest = std::max(st.longest, d);
    st.succeeded = true;

    const double w = now - block;
    for (int k = 0; k < n; ++k) {
        const kvdec_spot& s = spots[k];
        const double start = w + s.start;
        if (seen_has(st.seen, st.seen_count, s.protocol, s.call, start))
            continue;
        seen_add(st.seen, &st.seen_count, s.protocol, s.call, start);
        st.clock.add(live_minute_offset(start));
        if (!print_spot(st, s, start, w + s.end, st.decoders.frames_of(s), now, d))
            return;
    }
    keyed_combine(st, samples, count, rate, now, false);
}

// The sound system's probes, made once without their messages (-v keeps them):
// the number of devices.
int probe_devices(bool verbose)
{
    const stderr_hush hush(!verbose);
    return kvl_audio_device_count();
}

constexpr const char* kNoCard =
    "no sound card found (PortAudio lists no device; -v shows the sound system's messages)";

int list_devices(const char* prog, bool verbose)
{
    const int count = probe_devices(verbose);
    if (!kvl_audio_available()) {
        std::fprintf(stderr, "%s: built without live audio (PortAudio)\n", prog);
        return 1;
    }
    if (count == 0)
        std::fprintf(stderr, "%s: %s\n", prog, kNoCard);
    std::puts(" #  in out    rate  host API          name");
    for (int i = 0; i < count; ++i) {
        kvl_audio_device d{};
        if (kvl_audio_device_info(i, &d) != 0)
            continue;
        std::printf("%2d %3d %3d %7.0f  %-16.16s  %s%s%s\n", i, d.max_input_channels,
                    d.max_output_channels, d.default_rate, d.host_api, d.name,
                    d.is_default_input ? "  [default input]" : "",
                    d.is_default_output ? "  [default output]" : "");
    }
    return 0;
}

// The label of a step in the progress lines: the frame's protocol, or the
// kind of the step.
void step_label(const kvl_step& s, const char** word, const char** detail)
{
    *detail = "";
    switch (s.kind) {
    case KVL_STEP_FRAME: *word = live_proto_name(s.proto); break;
    case KVL_STEP_CARRIER: *word = "carrier"; break;
    case KVL_STEP_PAUSE:
        *word = "pause";
        *detail = s.hold ? " (PTT held)" : " (PTT released)";
        break;
    default: *word = "cw"; break;
    }
}

// Builds the steps of SEQ: their number, or -(exit status) after the message.
int build_sequence(const options& o, kvl_step* steps)
{
    live_item items[LIVE_SEQ_MAX];
    int good = 0;
    const int parsed = live_parse_sequence(o.seq, kvcl_proto_name(KV_PROTO_OPERA), items, &good);
    // The items before a bad one are built first, so that the message is the
    // one of the first faulty item.
    for (int k = 0; k < good; ++k) {
        kvl_step& s = steps[k];
        s = kvl_step{};
        const live_item& it = items[k];
        if (live_item_is_frame(it.kind)) {
            if (!o.call) {
                std::fputs("kavrolive: a frame needs -C CALL\n", stderr);
                return -2;
            }
            if (it.kind == LIVE_ITEM_KVL && !o.locator) {
                std::fputs("kavrolive: a KVL frame needs a locator (-L LOC)\n", stderr);
                return -2;
            }
            int r = -1;
            switch (it.kind) {
            case LIVE_ITEM_CLASSIC: r = kvcl_frame_step(o.call, &s); break;
            case LIVE_ITEM_KVS: r = kvt_frame_step(KV_PROTO_KVS, o.call, nullptr, &s); break;
            case LIVE_ITEM_KVL: r = kvt_frame_step(KV_PROTO_KVL, o.call, o.locator, &s); break;
            default: r = pi4l_frame_step(o.call, o.locator, &s); break;
            }
            if (r != 0) {
                std::fprintf(stderr, "kavrolive: cannot encode %s %s\n", o.call,
                             o.locator ? o.locator : "");
                return -2;
            }
            continue;
        }
        if (it.kind == LIVE_ITEM_CW) {
            // Identification: the callsign in Morse code at the item's speed.
            if (!o.call) {
                std::fputs("kavrolive: cw needs -C CALL\n", stderr);
                return -2;
            }
            // The step holds 31 characters: a longer text is refused, not cut.
            if (std::strlen(o.call) >= sizeof s.text) {
                std::fprintf(stderr, "kavrolive: cw: '%s' is longer than %zu characters\n", o.call,
                             sizeof s.text - 1);
                return -2;
            }
            s.kind = KVL_STEP_CW;
            s.wpm = it.seconds;
            std::snprintf(s.text, sizeof s.text, "%s", o.call);
            continue;
        }
        s.seconds = it.seconds;
        if (it.kind == LIVE_ITEM_CARRIER) {
            s.kind = KVL_STEP_CARRIER;
        } else {
            s.kind = KVL_STEP_PAUSE;
            s.hold = it.kind == LIVE_ITEM_PAUSE ? 1 : 0;
        }
    }
    if (parsed < 0) {
        std::fprintf(stderr, "kavrolive: bad sequence '%s'\n", o.seq);
        return -2;
    }
    return parsed;
}

int decode_live(live_state& st, int device, double until = 0.0);

// Sends the sequence once, or on the --every schedule (decoding in st between
// the transmissions with --listen). guard: the PTT, null for VOX without a rig.
int transmit(const options& o, kvrig::ptt_guard* guard, live_state* st)
{
    probe_devices(o.verbose);
    tx_ptr tx(kvl_tx_create());
    audio_ptr audio(kvl_audio_create());
    kvl_step steps[LIVE_SEQ_MAX];
    const int nsteps = build_sequence(o, steps);
    if (nsteps < 0)
        return -nsteps;

    int device = KVL_AUDIO_DEFAULT;
    if (o.out_given) {
        device = o.out_device;
    } else {
        const int count = kvl_audio_device_count();
        for (int i = 0; i < count; ++i) {
            kvl_audio_device d{};
            if (kvl_audio_device_info(i, &d) == 0 && d.is_default_output) {
                device = i;
                break;
            }
        }
    }
    kvl_tx_settings ts{};
    kvl_tx_settings_default(&ts);
    kvl_audio_device info{};
    const bool known_device = kvl_audio_device_info(device, &info) == 0;
    if (known_device)
        ts.rate = static_cast<int32_t>(info.default_rate);
    else
        info = kvl_audio_device{};
    ts.tone = o.tone;
    ts.level = o.level;

    // One sequence, its first sample at UTC time `when` (0: at once).
    const auto send = [&](double when) {
        kvl_audio_stop_output(audio.get());  // the stream of the last one, before kvl_tx_start
        if (kvl_tx_start(tx.get(), &ts, steps, nsteps) != 0) {
            std::fprintf(stderr, "kavrolive: %s\n", kvl_tx_last_error(tx.get()));
            return 1;
        }
        // A device asked for by number is checked before the run is announced.
        if (o.out_given && !known_device) {
            std::fputs("kavrolive: no such output device\n", stderr);
            return 1;
        }
        kvl_tx_report rep{};
        kvl_tx_status(tx.get(), &rep);
        std::fprintf(stderr,
                     "kavrolive: transmitting %d step(s), %.1f s, tone %.0f Hz at %d Hz on '%s'; "
                     "Ctrl-C stops at once\n",
                     nsteps, rep.total, ts.tone, ts.rate, info.name);
        if (guard && !guard->key()) {
            if (!quit) {
                std::fprintf(stderr, "kavrolive: %s\n", guard->last_error().c_str());
                return 1;
            }
            std::fputs("kavrolive: stopped after 0.0 s\n", stderr);
            return 0;
        }
        if ((when > 0.0 ? kvl_audio_start_output_at(audio.get(), device, tx.get(), when)
                        : kvl_audio_start_output(audio.get(), device, tx.get())) != 0) {
            std::fprintf(stderr, "kavrolive: %s\n", kvl_audio_last_error(audio.get()));
            if (guard)
                guard->unkey();
            return 1;
        }
        int shown = -1;
        bool line_ok = true;
        double rest_at = 0.0;  // UTC when the rest being rendered starts to play
        while (kvl_audio_output_active(audio.get()) == 1) {
            kvl_tx_status(tx.get(), &rep);
            if (quit || (guard && guard->watchdog_fired())) {
                kvl_tx_stop(tx.get());
            } else if (guard && line_ok && !rep.finished) {
                // Released during a rest. The render position runs the output
                // latency ahead of the converter: the release waits for the
                // rest to play, the key comes back before the next step does.
                if (rep.keyed)
                    rest_at = 0.0;
                else if (rest_at == 0.0)
                    rest_at = now_utc() + kvl_audio_output_latency(audio.get());
                const bool want = rep.keyed || now_utc() < rest_at;
                if (want != guard->keyed() && !(line_ok = want ? guard->key() : guard->unkey()))
                    kvl_tx_stop(tx.get());
            }
            if (rep.step != shown && !rep.finished && rep.step >= 0 && rep.step < nsteps) {
                const char* word = "";
                const char* detail = "";
                step_label(steps[rep.step], &word, &detail);
                std::fprintf(stderr, "  %5.1f s  step %d: %s%s%s\n", rep.elapsed, rep.step + 1,
                             word, detail, "");
                shown = rep.step;
            }
            sleep_seconds(0.05);
        }
        // Released after the final ramp, before anything else.
        const bool released = (!guard || guard->unkey()) && line_ok;
        const bool fired = guard && guard->watchdog_fired();
        kvl_tx_status(tx.get(), &rep);
        std::fprintf(stderr, "kavrolive: %s after %.1f s\n", quit || fired ? "stopped" : "done",
                     rep.elapsed);
        if (!released) {
            std::fprintf(stderr, "kavrolive: %s\n", guard->last_error().c_str());
            return 1;
        }
        if (fired) {
            std::fprintf(stderr,
                         "kavrolive: PTT released by the watchdog after %g s (--max-key); "
                         "sequence stopped\n",
                         o.max_key);
            return 1;
        }
        return 0;
    };
    if (!o.every_given)
        return send(0.0);
    kvrig::schedule sched;
    kvrig::schedule::make(o.every, o.offset, &sched, nullptr);  // checked with the options
    kvrig::beacon_hooks hooks;
    hooks.lead = o.ptt_delay / 1000.0 + 0.5;
    hooks.transmit = send;
    if (o.listen)
        hooks.listen = [&](double until) { return decode_live(*st, o.in_device, until); };
    return kvrig::run_beacon(sched, kvrig::system_clock(), hooks, &quit, stderr, "kavrolive");
}

// The exit status of a decoding run: 1 when it had passes and every one
// failed, after the reason.
int run_status(const live_state& st)
{
    if (st.replaced > 0)
        std::fprintf(stderr,
                     "kavrolive: replaced %lld bad sample(s) (not finite, or far above the noise) "
                     "by silence\n",
                     static_cast<long long>(st.replaced));
    if (st.passes == 0 || st.succeeded)
        return 0;
    std::fprintf(stderr, "kavrolive: every pass failed: %s\n", st.failure.c_str());
    return 1;
}

// Decodes the sound card until a signal, or until UTC time `until` when it is
// not 0 (--listen between transmissions).
int decode_live(live_state& st, int device, double until)
{
    // No sound card is probed for an SDR run; the count only explains a failed capture.
    const int devices = st.sdr ? 1 : probe_devices(st.verbose != 0);
    audio_ptr audio(kvl_audio_create());
    if (!audio) {
        std::fputs("kavrolive: out of memory\n", stderr);
        return 1;
    }
    // --sdr: the receiver feeds a capture without a device, in the sound card's place.
    std::unique_ptr<live_sdr> sdr;
    if (st.sdr) {
        // With --iq the band it delivers (at most 192 kHz of it) is decoded
        // whole; else it is heard as a USB receiver at its centre.
        sdr = st.iq ? live_sdr::open(*st.sdr, kSdrBandHz, st.verbose != 0)
                    : live_sdr::open_usb(*st.sdr, audio.get(), st.verbose != 0);
        if (!sdr)
            return 1;
        if (st.iq && kvl_audio_start_input_iq(audio.get(), KVL_AUDIO_NONE,
                                              static_cast<int>(std::lround(sdr->rate())),
                                              kRingSeconds, st.iq_swap ? 1 : 0) != 0) {
            std::fprintf(stderr, "kavrolive: %s\n", kvl_audio_last_error(audio.get()));
            return 1;
        }
        st.sdr_dial_hz = sdr->dial_hz();
    } else if ((st.iq ? kvl_audio_start_input_iq(audio.get(), device, 0, kRingSeconds,
                                                 st.iq_swap ? 1 : 0)
                      : kvl_audio_start_input(audio.get(), device, 0, kRingSeconds)) != 0) {
        // Without any device the default capture says why in one line.
        std::fprintf(stderr, "kavrolive: %s\n",
                     devices == 0 && device == KVL_AUDIO_DEFAULT
                         ? kNoCard
                         : kvl_audio_last_error(audio.get()));
        return 1;
    }
    kvl_audio_stats stats{};
    kvl_audio_input_stats(audio.get(), &stats);
    const int rate = stats.rate;
    const int window = static_cast<int>(std::floor(kWindowSeconds * rate));
    const double needs = kPassNeeds * rate;
    // I/Q: two floats a sample, the band decoded whole unless -f or -t say.
    const size_t width = st.iq ? 2 : 1;
    std::vector<float> buf(width * static_cast<size_t>(std::max(window, 1)));
    if (st.iq)
        iq_band(st, rate);
    std::fprintf(stderr,
                 "kavrolive: capturing%s, decoded at %d Hz; a pass every %.0f s once 31 s are "
                 "captured; Ctrl-C to stop\n",
                 st.iq ? " I/Q" : "", rate, st.period);
    double next = now_utc() + st.period;
    long periods = 0;
    int status = 0;
    while (!quit && !(until > 0.0 && now_utc() >= until)) {
        sleep_seconds(0.1);
        record_tick(st);
        const auto into_ring = [&](const kvsdr::cf32* x, int n) {
            kvl_audio_push_iq(audio.get(), reinterpret_cast<const float*>(x), n);
        };
        if (sdr && !(st.iq ? sdr->pump(into_ring) : sdr->pump_usb(audio.get()))) {
            status = 1;
            break;
        }
        if (!pass_due(now_utc(), st.period, &next))
            continue;
        const int got = st.iq ? kvl_audio_last_iq(audio.get(), buf.data(), window)
                              : kvl_audio_last(audio.get(), buf.data(), window);
        kvl_audio_input_stats(audio.get(), &stats);
        if (sdr)
            stats.overruns += sdr->overruns();
        // Passes overlap: only the samples captured since the last one count.
        const int64_t fresh = std::min<int64_t>(got, std::lround(st.period * rate));
        st.replaced += kv_clean_samples_f(buf.data(), static_cast<int64_t>(width) * got,
                                          static_cast<int64_t>(width) * (got - fresh));
        if (got >= needs)
            pass(st, buf.data(), got, rate, now_utc() - stats.latency);
        ++periods;
        if (st.verbose || periods % kStatusEvery == 0)
            status_line(st, stats);
    }
    kvl_audio_input_stats(audio.get(), &stats);
    if (sdr)
        stats.overruns += sdr->overruns();
    status_line(st, stats);
    return status != 0 ? status : run_status(st);
}

// The UTC time of the file's first sample: -T, else what the file tells
// (rectime.h), else midnight UTC today. The file holds count samples at rate Hz.
double file_start(const options& o, int64_t rate, int64_t count)
{
    if (o.start_given)
        return o.start;
    const double seconds = rate > 0 ? static_cast<double>(count) / rate : 0.0;
    const rec_start found = rec_start_of(o.wav, nullptr, -1, seconds);
    return found.source == rec_source::none ? utc_midnight(now_utc()) : found.utc;
}

// A recording still being written (as recorders leave its header: sizes 0
// or stale) is followed as tail -f follows a file: waits until it holds
// `want` frames, or until it has not grown for `rest` seconds. A finished
// file that does not grow is answered at once.
void follow_file(audio_blocks& b, int64_t want, double rest)
{
    int64_t had = b.count;
    if (rest <= 0.0 || audio_blocks_grow(&b) >= want || !b.wav.unfinished)
        return;
    double still = now_utc();
    while (!quit && b.count < want && now_utc() - still < rest) {
        sleep_seconds(0.05);
        if (audio_blocks_grow(&b) > had) {
            had = b.count;
            still = now_utc();
        }
    }
}

// Opens the file of -i with open_blocks, the readers' messages passed on
// under the program's name. kGoOn, or 1 after the message.
template <class Open>
int open_file(const char* path, Open open_blocks)
{
    std::string said;  // the readers' messages
    int opened = 0;
    {
        const riff_capture quiet(&said);
        opened = open_blocks();
    }
    if (opened != 0) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "kavrolive: cannot open '%s': %s\n", path, std::strerror(errno));
            return 1;
        }
        close(fd);
    }
    cli_say_lines("kavrolive", said);
    return opened != 0 ? 1 : kGoOn;
}

int decode_file_iq(live_state& st, const options& o);

int decode_file(live_state& st, const options& o)
{
    if (o.iq)
        return decode_file_iq(st, o);
    const char* path = o.wav;
    audio_ptr audio(kvl_audio_create());
    blocks_holder file;  // read period by period: the file is never held whole
    if (open_file(path, [&] { return audio_blocks_open(path, &file.b); }) != kGoOn)
        return 1;
    if (!audio) {
        std::fputs("kavrolive: out of memory\n", stderr);
        return 1;
    }
    const double t0 = file_start(o, file.b.rate, file.b.count);
    // The capture's decimator brings every rate to one the decoders take.
    const live_file_rate fr = live_file_rate_for(file.b.rate);
    if (kvl_audio_start_input(audio.get(), KVL_AUDIO_NONE, fr.told, kRingSeconds) != 0) {
        std::fprintf(stderr, "kavrolive: %s\n", kvl_audio_last_error(audio.get()));
        return 1;
    }
    kvl_audio_stats stats{};
    const int rate = fr.decoded;
    const int64_t file_rate = file.b.rate;
    const int chunk = static_cast<int>(std::floor(static_cast<double>(file_rate) * st.period));
    const int window = static_cast<int>(std::floor(kWindowSeconds * rate));
    const double needs = kPassNeeds * rate;
    std::vector<float> in(static_cast<size_t>(chunk));
    std::vector<double> read(static_cast<size_t>(chunk));
    std::vector<float> buf(static_cast<size_t>(std::max(window, 1)));
    // Two periods of silence after the file let its last frames be reported.
    // The level of the file's last samples, before the silence after it.
    kvl_audio_stats level{};
    kvl_audio_input_stats(audio.get(), &level);
    int64_t total = file.b.count + 2 * static_cast<int64_t>(chunk);
    for (int64_t p = 0; !quit && p < total;) {
        const double round = now_utc();
        if (p + chunk > file.b.count && p < file.b.count + chunk) {
            follow_file(file.b, p + chunk, o.follow);
            total = file.b.count + 2 * static_cast<int64_t>(chunk);
        }
        const int64_t have = std::clamp<int64_t>(file.b.count - p, 0, chunk);
        if (audio_blocks_read(&file.b, std::min(p, file.b.count), have, read.data()) != 0) {
            std::fprintf(stderr, "kavrolive: failed to read '%s'\n", path);
            return 1;
        }
        // Cleaned before the capture filter, which would smear a bad sample.
        st.replaced += kv_clean_samples(read.data(), have);
        for (int k = 0; k < chunk; ++k)
            in[static_cast<size_t>(k)] =
                k < have ? static_cast<float>(read[static_cast<size_t>(k)]) : 0.0f;
        kvl_audio_push(audio.get(), in.data(), static_cast<int>(have), 1);
        if (have > 0)
            kvl_audio_input_stats(audio.get(), &level);
        kvl_audio_push(audio.get(), in.data() + have, chunk - static_cast<int>(have), 1);
        p += chunk;
        const int got = kvl_audio_last(audio.get(), buf.data(), window);
        if (got >= needs)
            pass(st, buf.data(), got, rate,
                 t0 + static_cast<double>(p) / static_cast<double>(file_rate));
        record_tick(st);
        if (!o.fast) {
            const double wait = st.period - (now_utc() - round);
            if (wait > 0.0)
                sleep_seconds(std::floor(wait * 1000.0) / 1000.0);
        }
    }
    keyed_combine(st, nullptr, 0, rate, st.last_now, true);
    // Not followed (--follow 0): a file that grew meanwhile is said to have
    // been decoded in part.
    const int64_t seen = file.b.count;
    if (!quit && o.follow <= 0.0 && audio_blocks_grow(&file.b) > seen)
        std::fprintf(stderr, "kavrolive: '%s' was still being written: its first %.1f s decoded\n",
                     path, static_cast<double>(seen) / static_cast<double>(file_rate));
    kvl_audio_input_stats(audio.get(), &stats);
    stats.peak_dbfs = level.peak_dbfs;
    stats.rms_dbfs = level.rms_dbfs;
    stats.rate = rate;
    if (st.verbose)
        status_line(st, stats);
    return run_status(st);
}

// An I/Q capture held open for block reads, closed on every return.
struct iq_holder {
    iq_blocks b{};
    ~iq_holder() { iq_blocks_close(&b); }
};

// -i FILE --iq: as decode_file, the samples complex at the file's rate.
int decode_file_iq(live_state& st, const options& o)
{
    const char* path = o.wav;
    audio_ptr audio(kvl_audio_create());
    iq_holder file;
    if (open_file(path, [&] { return iq_blocks_open(path, &file.b); }) != kGoOn)
        return 1;
    if (!audio) {
        std::fputs("kavrolive: out of memory\n", stderr);
        return 1;
    }
    const int rate = file.b.rate;
    const double t0 = file_start(o, rate, file.b.count);
    if (kvl_audio_start_input_iq(audio.get(), KVL_AUDIO_NONE, rate, kRingSeconds,
                                 o.iq_swap ? 1 : 0) != 0) {
        std::fprintf(stderr, "kavrolive: %s\n", kvl_audio_last_error(audio.get()));
        return 1;
    }
    iq_band(st, rate);
    const int chunk = static_cast<int>(std::floor(static_cast<double>(rate) * st.period));
    const int window = static_cast<int>(std::floor(kWindowSeconds * rate));
    const double needs = kPassNeeds * rate;
    std::vector<double> i(static_cast<size_t>(chunk)), q(static_cast<size_t>(chunk));
    std::vector<float> in(2 * static_cast<size_t>(chunk));
    std::vector<float> buf(2 * static_cast<size_t>(std::max(window, 1)));
    const int64_t total = file.b.count + 2 * static_cast<int64_t>(chunk);
    kvl_audio_stats level{};
    kvl_audio_input_stats(audio.get(), &level);
    for (int64_t p = 0; !quit && p < total;) {
        const double round = now_utc();
        const int64_t have = std::clamp<int64_t>(file.b.count - p, 0, chunk);
        if (have > 0 && iq_blocks_read(&file.b, p, have, i.data(), q.data()) != 0) {
            std::fprintf(stderr, "kavrolive: failed to read '%s'\n", path);
            return 1;
        }
        st.replaced += kv_clean_samples(i.data(), have) + kv_clean_samples(q.data(), have);
        // The file's frames as they were stored (left, right): the capture
        // puts them in I/Q order.
        for (int k = 0; k < chunk; ++k) {
            const bool in_file = k < have;
            in[2 * static_cast<size_t>(k)] =
                in_file ? static_cast<float>(i[static_cast<size_t>(k)]) : 0.0f;
            in[2 * static_cast<size_t>(k) + 1] =
                in_file ? static_cast<float>(q[static_cast<size_t>(k)]) : 0.0f;
        }
        kvl_audio_push_iq(audio.get(), in.data(), static_cast<int>(have));
        if (have > 0)
            kvl_audio_input_stats(audio.get(), &level);
        kvl_audio_push_iq(audio.get(), in.data() + 2 * have, chunk - static_cast<int>(have));
        p += chunk;
        const int got = kvl_audio_last_iq(audio.get(), buf.data(), window);
        if (got >= needs)
            pass(st, buf.data(), got, rate, t0 + static_cast<double>(p) / rate);
        record_tick(st);
        if (!o.fast) {
            const double wait = st.period - (now_utc() - round);
            if (wait > 0.0)
                sleep_seconds(std::floor(wait * 1000.0) / 1000.0);
        }
    }
    kvl_audio_stats stats{};
    kvl_audio_input_stats(audio.get(), &stats);
    stats.peak_dbfs = level.peak_dbfs;
    stats.rms_dbfs = level.rms_dbfs;
    if (st.verbose)
        status_line(st, stats);
    return run_status(st);
}

// The decoding state of a run into st: kGoOn, or the exit status.
int make_state(const options& o, const kvdec_settings& settings, const char* prog,
               kvrig::radio* rig, live_state& st)
{
    if (!st.decoders.create())
        return 1;
    st.rig = rig;
    st.settings = settings;
    st.period = o.period;
    st.verbose = o.verbose ? 1 : 0;
    st.json = o.json;
    st.parallel = o.parallel;
    st.iq = o.iq;
    st.iq_swap = o.iq_swap;
    st.freq_given = o.freq_given;
    st.tol_given = o.tol_given;
    st.real_time = !(o.wav && o.fast);
    if (st.decoders.set_threads(o.threads) != 0 ||
        st.decoders.set_combine(o.combine ? o.pi4_window * 60.0 : 0.0) != 0 ||
        !st.comb.create(o.combine && !o.iq ? o.keyed_window * 60.0 : 0.0, o.threads))
        return 1;
    st.source = o.wav             ? o.wav
                : o.sdr.given     ? live_sdr::source_name(o.sdr)
                : o.in_device < 0 ? "default input"
                                  : "device " + std::to_string(o.in_device);
    st.sdr = o.sdr.given ? &o.sdr : nullptr;
    if (!o.known.empty() &&
        (st.decoders.set_known(o.known.c_str()) < 0 || st.comb.set_known(o.known.c_str()) < 0)) {
        std::fprintf(stderr, "%s: too many known callsigns\n", prog);
        return 2;
    }
    return kGoOn;
}

// The station's record when one is asked for (st.record stays null
// otherwise). kGoOn, or the exit status after the message.
int open_record(const options& o, const char* prog, station::Recorder& recorder, live_state& st)
{
    station::Settings record_settings;
    if (!station_settings(prog, o.station, record_settings))
        return 2;
    if (!station_wanted(record_settings))
        return kGoOn;
    station::RecorderConfig rc;
    rc.program = "kavrolive";
    rc.settings = record_settings;
    rc.reports = true;
    rc.off_air = o.wav != nullptr;
    rc.mode = "KAVRO";
    rc.software = std::string("KAVRO Console ") + cli_version();
    std::string err;
    int status = 0;
    if (!recorder.open(rc, err, status)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return status;
    }
    st.record = &recorder;
    return kGoOn;
}

// A usage error's line, then the usage text. 2.
int usage_error(const char* prog, const char* what, const char* arg)
{
    std::fprintf(stderr, "%s: %s '%s'\n\n", prog, what, arg);
    usage(stderr, prog);
    return 2;
}

// A number, parsed whole, within lo .. hi. kGoOn, or 2 after the message.
int set_number(const char* prog, const char* opt, const char* v, double lo, double hi,
               const char* range, double* out)
{
    return cli_number_in(prog, opt, v, lo, hi, range, out) ? kGoOn : 2;
}

// A device number: -1 (the default device) or an index.
int set_device(const char* prog, const char* opt, const char* v, int* out)
{
    long x = 0;
    if (!cli_parse_integer(v, -1, 1000000, &x))
        return cli_not_a(prog, opt, v, "a device number (-l lists them)");
    *out = static_cast<int>(x);
    return kGoOn;
}

// A whole number within lo .. hi. kGoOn, or 2 after the message.
int set_integer(const char* prog, const char* opt, const char* v, long lo, long hi,
                const char* range, int* out)
{
    long x = 0;
    if (!cli_parse_integer(v, LONG_MIN, LONG_MAX, &x))
        return cli_not_a(prog, opt, v, "a whole number");
    if (x < lo || x > hi)
        return cli_out_of_range(prog, opt, v, range);
    *out = static_cast<int>(x);
    return kGoOn;
}

// A rig or schedule option (long only). kGoOn, or 2 after the message.
int set_rig_option(const char* prog, int id, const char* v, options* o)
{
    const char* name = "";
    for (const option* p = kLongOptions; p->name; ++p)
        if (p->val == id)
            name = p->name;
    const std::string opt = std::string("--") + name;
    const auto number = [&](double* out) {
        // The range is the schedule's to check, after the scan.
        if (cli_parse_number(v, out) == CLI_NUMBER_BAD || !std::isfinite(*out))
            return cli_not_a(prog, opt.c_str(), v, "a number");
        return kGoOn;
    };
    switch (id) {
    case kOptRig:
        return set_integer(prog, opt.c_str(), v, 0, INT_MAX, "0 = none, or a Hamlib model",
                           &o->rig);
    case kOptRigPort: o->rig_port = v; break;
    case kOptRigSpeed:
        return set_integer(prog, opt.c_str(), v, 1, INT_MAX, "more than 0 baud", &o->rig_speed);
    case kOptPtt:
        if (!kvrig::parse_ptt_method(v, &o->ptt)) {
            std::fprintf(stderr, "%s: --ptt expects cat, rts, dtr or vox, got '%s'\n", prog, v);
            return 2;
        }
        break;
    case kOptPttPort: o->ptt_port = v; break;
    case kOptPttDelay:
        return set_integer(prog, opt.c_str(), v, 0, 5000, "0 to 5000 ms", &o->ptt_delay);
    case kOptMaxKey:
        return set_number(prog, opt.c_str(), v, 1e-3, 1e9, "0.001 to 1000000000 s", &o->max_key);
    case kOptEvery: o->every_given = true; return number(&o->every);
    case kOptOffset: o->offset_given = true; return number(&o->offset);
    case kOptNoCombine: o->combine = false; break;
    case kOptPi4Window:
        return set_number(prog, opt.c_str(), v, 1.0, 31.0, "1 to 31 minutes", &o->pi4_window);
    case kOptKeyedWindow:
        return set_number(prog, opt.c_str(), v, 0.0, 31.0, "0 to 31 minutes", &o->keyed_window);
    default: o->listen = true; break;
    }
    return kGoOn;
}

// The rig and schedule options that do not go together. kGoOn, or 2.
int check_rig_options(const char* prog, const options& o)
{
    const char* wrong = nullptr;
    if (o.ptt == kvrig::ptt_method::cat && o.rig == 0)
        wrong = "--ptt cat needs --rig MODEL";
    else if (o.offset_given && !o.every_given)
        wrong = "--offset needs --every MIN";
    else if (o.listen && !o.every_given)
        wrong = "--listen needs --every MIN";
    else if (o.every_given && !o.seq)
        wrong = "--every needs -s SEQ";
    if (wrong) {
        std::fprintf(stderr, "%s: %s\n", prog, wrong);
        return 2;
    }
    std::string why;
    kvrig::schedule sched;
    if (o.every_given && !kvrig::schedule::make(o.every, o.offset, &sched, &why)) {
        std::fprintf(stderr, "%s: %s\n", prog, why.c_str());
        return 2;
    }
    return kGoOn;
}

// The radio, the PTT line and its guard of the options, in that order; none
// for VOX without a rig. kGoOn, or 1 after the message.
int open_rig(const options& o, rig_parts* r)
{
    if (o.rig == 0 && o.ptt == kvrig::ptt_method::vox)
        return kGoOn;
    std::string why;
    if (o.rig != 0)
        r->radio = kvrig::open(o.rig, o.rig_port, o.rig_speed, &why, o.verbose);
    if (o.rig == 0 || r->radio)
        r->line = kvrig::make_ptt(o.ptt, r->radio.get(), o.ptt_port, &why);
    if (r->line)
        r->guard = kvrig::ptt_guard::make(*r->line, {o.max_key, o.ptt_delay, ""}, &why);
    if (!r->guard) {
        std::fprintf(stderr, "kavrolive: %s\n", why.c_str());
        return 1;
    }
    if (!r->guard->recovered().empty())
        std::fprintf(stderr, "kavrolive: %s\n", r->guard->recovered().c_str());
    return kGoOn;
}

// One option and its value v (null for a flag). kGoOn, or the exit status
// (0 after -h and -V).
int set_option(const char* prog, int letter, const char* v, options* o, kvdec_settings* settings)
{
    if (letter == kOptFollow)
        return set_number(prog, "--follow", v, 0, 86400, "0 to 86400 s", &o->follow);
    if (letter == kOptIq || letter == kOptIqSwap) {
        o->iq = true;
        o->iq_swap = o->iq_swap || letter == kOptIqSwap;
        return kGoOn;
    }
    if (letter >= kOptRig)
        return set_rig_option(prog, letter, v, o);
    const char opt[3] = {'-', static_cast<char>(letter), '\0'};
    // Numbers whose range a library checks (-a, -g, -P) need only be numbers.
    constexpr double kAny = HUGE_VAL;
    switch (letter) {
    case 'l': o->list = true; break;
    case 'd': o->in_given = true; return set_device(prog, opt, v, &o->in_device);
    case 'i': o->wav = v; break;
    case 'F': o->fast = true; break;
    case 'T': {
        // HHMMSS (today) or YYYY-MM-DDTHH:MM:SS.
        const bool dated = std::strlen(v) == 19;
        double sod = 0.0;
        if (!dated && std::strlen(v) != 6) {
            std::fprintf(stderr, "%s: -T expects HHMMSS\n", prog);
            return 2;
        }
        if (!dated && !live_parse_hhmmss(v, &sod))
            return cli_not_a(prog, opt, v, "a time HHMMSS (000000 to 235959)");
        if (!rec_parse_given(v, now_utc(), &o->start)) {
            std::fprintf(stderr, "%s: -T expects HHMMSS%s\n", prog,
                         dated ? " or YYYY-MM-DDTHH:MM:SS" : "");
            return 2;
        }
        o->start_given = true;
        break;
    }
    case 's': o->seq = v; break;
    case 'C': o->call = v; break;
    case 'L': o->locator = v; break;
    case 'o': o->out_given = true; return set_device(prog, opt, v, &o->out_device);
    case 'a': return set_number(prog, opt, v, -kAny, kAny, "", &o->tone);
    case 'g': return set_number(prog, opt, v, -kAny, kAny, "", &o->level);
    case 'f':
        o->freq_given = true;
        return set_number(prog, opt, v, -1e7, 1e7, "-10000000 to 10000000 Hz", &settings->freq);
    case 't':
        o->tol_given = true;
        return set_number(prog, opt, v, 0.0, 1e7, "0 to 10000000 Hz", &settings->tol);
    case 'p': {
        const char* bad = nullptr;
        size_t bad_len = 0;
        if (live_parse_protocols(v, kvcl_proto_name(KV_PROTO_OPERA), &settings->protocols, &bad,
                                 &bad_len) != 0) {
            std::fprintf(stderr, "%s: unknown protocol '%.*s'\n", prog,
                         static_cast<int>(std::min<size_t>(bad_len, INT_MAX)), bad);
            return 2;
        }
        break;
    }
    case 'c': {
        std::string text;
        if (const int st = known_list_text("kavrolive", v, &text); st != 0)
            return st;
        o->known = known_names_joined(text.c_str());
        break;
    }
    case 'w': return set_number(prog, opt, v, 0.0, 1e6, "0 to 1000000 Hz", &settings->spread_width);
    case 'P': {
        // NaN and infinities go on to the range check after the scan.
        double x = 0.0;
        if (cli_parse_number(v, &x) == CLI_NUMBER_BAD)
            return cli_not_a(prog, opt, v, "a number");
        o->period = std::strtod(v, nullptr);
        break;
    }
    case 'n': o->parallel = true; break;
    case 'N':
        if (!live_parse_threads(v, &o->threads)) {
            std::fprintf(stderr,
                         "%s: -N expects a number of threads (0 = one per core), got '%s'\n", prog,
                         v);
            return 2;
        }
        break;
    case 'v': o->verbose = true; break;
    case 'j': o->json = true; break;
    case 'h': usage(stdout, prog); return 0;
    case 'V': std::printf("kavrolive %s\n", cli_version()); return 0;
    default: return usage_error(prog, "unknown option", opt);
    }
    return kGoOn;
}

// The command line into o and settings, in order. kGoOn, or the exit status
// after a usage error's message (0 after -h, -V). Each option is an argument
// of its own: no letters run together, no value joined to its letter.
int parse_args(int argc, char** argv, const char* prog, options* o, kvdec_settings* settings)
{
    opterr = 0;
    optind = 0;  // a fresh scan (GNU)
    for (;;) {
        const int before = optind == 0 ? 1 : optind;
        int index = -1;
        const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, &index);
        if (c == -1) {
            if (optind > before)  // "--" ends the options: there is nothing to end
                return usage_error(prog, "unexpected argument", argv[optind - 1]);
            break;
        }
        if (c == '?' || c == ':') {
            const cli_bad_option bad = cli_option_fault(c, argv, kLongOptions);
            if (bad.fault == cli_fault::unknown)
                return usage_error(prog, "unknown option", bad.option.c_str());
            std::fprintf(stderr, "%s: %s %s\n", prog, bad.option.c_str(),
                         bad.fault == cli_fault::needs_value ? "needs a value" : "takes no value");
            return 2;
        }
        if (is_station_option(c)) {
            if (!station_set(prog, o->station, c, optarg))
                return 2;
            continue;
        }
        if (is_sdr_option(c)) {
            if (!sdr_set(prog, c, optarg, &o->sdr))
                return 2;
            continue;
        }
        const char* letter = c < kOptRig ? std::strchr(kShortOptions + 2, c) : nullptr;
        const bool takes_value =
            letter ? letter[1] == ':' : index >= 0 && kLongOptions[index].has_arg != no_argument;
        if (index < 0 && (takes_value ? optarg != argv[optind - 1] : optind == before))
            return usage_error(prog, "one option per argument:", argv[before]);
        const int st = set_option(prog, c, takes_value ? optarg : nullptr, o, settings);
        if (st != kGoOn)
            return st;
    }
    if (optind < argc)
        return usage_error(prog, "unexpected argument", argv[optind]);
    return kGoOn;
}

int run_main(int argc, char** argv)
{
    const char* prog = argc > 0 && argv[0] ? argv[0] : "kavrolive";
    kvdec_settings settings{};
    kvt_settings_default(&settings);
    settings.protocols = KV_PROTO_OPERA | KV_PROTO_KVS | KV_PROTO_KVL;
    if (kvl_api_version() != 1 || kvt_api_version() != 1 || kvcl_api_version() != 1 ||
        pi4l_api_version() != 1) {
        std::fputs("kavrolive: library version mismatch\n", stderr);
        return 1;
    }

    options o;
    if (const int st = parse_args(argc, argv, prog, &o, &settings); st != kGoOn)
        return st;
    // NaN fails both comparisons and is refused with the rest.
    if (!(o.period >= 1.0 && o.period <= 30.0)) {
        std::fprintf(stderr, "%s: -P between 1 and 30 s\n", prog);
        return 2;
    }
    if (const int st = check_rig_options(prog, o); st != kGoOn)
        return st;
    if (!sdr_check(prog, o.sdr, o.wav != nullptr, o.in_given))
        return 2;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (o.list) {
        const int listed = list_devices(prog, o.verbose);
        if (listed == 0)
            sdr_list(prog, o.sdr, o.verbose);
        return listed;
    }
    rig_parts rig;  // before any audio object, so that it goes after them
    if (const int st = open_rig(o, &rig); st != kGoOn)
        return st;
    if (o.seq && !o.listen)
        return transmit(o, rig.guard.get(), nullptr);
    live_state st;
    if (const int made = make_state(o, settings, prog, rig.radio.get(), st); made != kGoOn)
        return made;
    station::Recorder recorder;
    if (const int opened = open_record(o, prog, recorder, st); opened != kGoOn)
        return opened;
    const int status = o.seq   ? transmit(o, rig.guard.get(), &st)
                       : o.wav ? decode_file(st, o)
                               : decode_live(st, o.in_device);
    // After the loops, Ctrl-C included: the last report, the logger's Close.
    std::string err;
    if (st.record && !st.record->close(err))
        std::fprintf(stderr, "%s\n", err.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return cli_finish("kavrolive", run_main(argc, argv));
    } catch (const std::bad_alloc&) {
        std::fputs("kavrolive: out of memory\n", stderr);
        return 1;
    }
}
