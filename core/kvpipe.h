#pragma once
// Decode pipeline: a block of samples -> complex baseband (kvbb.h) -> chip-rate
// spectrogram (kvsync.h) -> the passes of the protocols asked for -> spots
// sorted by start time. Wide captures are first scanned for keyed carriers
// (kvscan.h) and each carrier is decoded in a narrow tile cut from one shared
// spectrum.
//
// Protocols are data: every entry point takes a kv_protocol_table, one row
// per protocol (bit, name, frame length, its pass), and runs the pass of each
// row whose bit the table decodes and params->protocols asks for. Keyed
// passes (OPERA, KAVRO) share one baseband and one spectrogram of the block;
// a raw pass (PI4) takes the samples themselves. A pass serving several rows
// (KVS and KVL) runs once. The table's other rows are there for the rival
// tests of the passes (the frames other protocols would put at that place).
//
// Diagnostics (params->diag) go through kv_diag(), which writes to standard
// error, or to the calling thread's buffer while the wideband path decodes a
// tile in a worker thread, so that tile texts come out in tile order.
#include <cstdint>
#include <string>

#include "core/kvbb.h"
#include "core/kvsync.h"

// Protocol bits (KV_PROTO_*) and the decoder-library records.
#include "core/kvdec_records.h"

struct kvk_known;  // one known frame for the deep search (keyed/kvkdeep.h)

// Options of the OPERA pass (kv_opera_options_default gives the defaults).
struct kv_opera_options {
    int32_t list_depth;      // list-decoder depth                            [32]
    double lead_min;         // lead over CRC twins, noise units              [10]
    double off_limit;        // OFF-chip limit of blind decodes; 0 = off      [0.6]
    const kvk_known* known;  // known callsigns encoded for the deep search   [null]
    int32_t known_count;     //                                               [0]
    // Blind list beyond list_depth: ordered-statistics frames of this order
    // (0..3) for every chip shift; -1 = the list of list_depth only. -B of
    // classicd sets 3, with soft_llr 1.
    int32_t blind_osd;  //                                             [-1]
    // Lead a blind decode needs over the best valid frame among those of
    // another callsign that differs in more groups than a CRC twin, in the
    // units of the soft values.
    double osd_margin;  //                                             [10]
    // Decodes found only among those frames: at most osd_loss_per_z x
    // (z - osd_z0) of metric given up against the best pooled frame, z that
    // of the score-map candidate, and only from a candidate that no earlier
    // refined one overlaps; 0 = none are taken.
    double osd_loss_per_z;  //                                             [2]
    double osd_z0;          //                                             [8]
    // A decode found only among those frames is refused when the variance of
    // its OFF-chip energies (noise units squared; about 0.8 on noise) exceeds
    // this: the frame forced onto the keying of another signal, such as one
    // tone of a PI4 frame, whose energy comes and goes in the OFF chips too.
    // 0 = no test.
    double osd_off_var;  //                                             [3]
    // Blind list decoding on soft values from the exact non-coherent
    // likelihood of each pair's chip energies (kvc_soft_llr, nats) instead
    // of their difference (noise units); not in spread mode. lead_min and the
    // osd_ thresholds are in these units.
    int32_t soft_llr;       //                                             [0]
    int32_t deep_form;      // deep-search statistic: 0 at the data's own scale,
                            // 1 at the map's noise scale with its guard   [0]
    int32_t deep_coherent;  // deep search also coherent (phase-stable carriers) [0]
};

// Options of the KAVRO pass (kv_kavro_options_default).
struct kv_kavro_options {
    double limit;     // ordered-statistics margin; 0 = off                        [2]
    int32_t llr;      // LLR amplitude: 0 moment estimate, 1 maximum likelihood    [0]
    int32_t triples;  // OSD: also triples among the last this many pivots; 0 = none [24]
    // OSD: a word is refused when its pairs whose OFF chip beats the ON chip
    // and holds more than noise are this unlikely from noise; 0 = off [1e-3]
    double flip_tail;
    // OSD: a word is refused when the first or last third of its frame holds
    // less than this share of the contrast of a strong rest and the chips
    // beyond that end hold a signal (another frame); 0 = off          [0.1]
    double edge_share;
};

// Options of the PI4 pass (kv_pi4_options_default).
struct kv_pi4_options {
    double freq;  // centre frequency, Hz                            [800]
    double tol;   // frequency search half-width, Hz                 [150]
    // Blind search: a synchronised position is not decoded when its statistic
    // is less than sync_z of its standard deviations among all positions
    // tested (the best of noise alone is near 5), or less than sync_share of
    // the sum of its symbols' |max(P1, P3) - max(P0, P2)| (noise 0.4 to 0.7,
    // a strong frame's symbols against the pattern shifted 0.1 to 0.4, the
    // frames that decode 0.6 and more); 0 = no test.
    double sync_z;      //                                             [6]
    double sync_share;  //                                             [0.45]
};

// One decode: the search every pass reads, and each protocol's own options
// (kv_params_default gives the defaults of all).
struct kv_params {
    double mode;                    // sub-mode; chip = 0.256 x mode s            [0.5]
    double freq;                    // expected carrier, Hz (I/Q: from the centre)  [1500]
    double tol;                     // half-width of the frequency search, Hz      [200]
    double start_min;               // earliest frame start, s                     [-1e9]
    double start_max;               // latest frame start, s; < 0 = no limit       [-1]
    double end_min;                 // earliest frame end, s                       [-1e9]
    double end_max;                 // latest frame end, s; < 0 = no limit         [-1]
    double drift_max;               // largest drift searched, Hz/s; < 0 = auto    [-1]
    double spread_width;            // spread mode width, Hz; 0 = clean carrier    [0]
    double outside_max;             // largest fraction of a frame outside the block [0.2]
    double cand_sigma;              // score-map threshold, robust sigmas          [7]
    int32_t refine_max;             // most candidates refined per pass            [30]
    int32_t plausible_only;         // drop implausible callsigns                  [1]
    const char (*known_names)[12];  // known callsigns as text, 12 chars each      [null]
    int32_t known_names_count;      // [0]
    int32_t known_only;             // report only known callsigns                 [0]
    int32_t deep_search;            // run the deep searches                       [1]
    double deep_fa;                 // accepted deep-search false alarms per run   [1e-4]
    int32_t snr_average;            // 1: frame-average SNR; 0: carrier-on SNR     [1]
    int32_t diag;                   // diagnostics on standard error               [0]
    int32_t protocols;              // protocol mask                               [7]
    // Worker threads of the candidate search and the deep search (0 = one
    // per core); the spots do not depend on it. The wideband path decodes its
    // tiles one per thread, each with one.
    int32_t threads;  //                                             [1]
    // Repeated frames of one message combined (core/kvcombine.h): at most
    // this many frames of a period; 0 or 1 = off.                     [0]
    int32_t combine;
    // The coherent deep search (opera.deep_coherent) also on those folds, the
    // frames added in amplitude (keyed/kvkcoh.h): phase-stable beacons.  [0]
    int32_t combine_coherent;
    kv_opera_options opera;
    kv_kavro_options kavro;
    kv_pi4_options pi4;
};

// One decoded frame. A pass sets or zero-fills every field.
struct kv_spot {
    char call[16];     // callsign, NUL-terminated, at most 11 characters used
    double dt;         // frame start, s from the first sample of the block
    double freq;       // carrier, Hz (absolute: baseband centre + offset)
    double snr;        // dB in 2500 Hz
    double drift;      // Hz/s
    double z;          // score-map z of the candidate, or Z of the deep hit
    double score;      // score of the refined frame
    int32_t rank;      // OPERA: pool index (-1 deep); KAVRO: method 1 or 2
    double lead;       // metric given up against the best pooled frame (0 deep)
    int32_t shift;     // chip-boundary shift of the accepted frame (0 deep)
    int32_t chips;     // chips measured inside the block
    int32_t deep;      // 1 = found by the deep search
    double contrast;   // ON/OFF contrast, noise units
    int32_t protocol;  // one protocol bit
    char locator[12];  // KVL or PI4 locator; empty otherwise
    double excess;     // OFF excess, noise units
    int32_t frames;    // repeated frames combined into this spot; 0 = one frame
    int32_t coherent;  // 1 = its frames added in amplitude (keyed/kvkcoh.h)
};

// ---- protocols as data ------------------------------------------------------

struct kv_protocol_table;

// What a keyed pass sees of one block.
struct kv_block {
    const kv_baseband* baseband;
    const kv_spec* spec;  // the block's spectrogram, shared by the keyed passes
    const kv_params* params;
    double drift_range;              // Hz/s, from params->drift_max or the spectrogram
    const kv_protocol_table* table;  // the pipeline's protocols (rival frames)
};

// One decode pass; it serves the rows that point to it.
struct kv_pass {
    // On the shared baseband and spectrogram (keyed frames): at most
    // max_spots spots, unsorted; their number, or -1. Null for a raw pass.
    int (*step)(const kv_block* block, kv_spot* spots, int max_spots);
    // On the raw samples instead (PI4): spots sorted by dt; their number, or
    // -1. Null for a keyed pass.
    int (*decode_real)(const double* samples, int64_t count, int rate, const kv_params* params,
                       kv_spot* spots, int max_spots);
    // The lowest audio sample rate, Hz, at which a raw pass can decode the
    // band params ask for. Null for a keyed pass: the pipeline knows theirs.
    int (*rate_needed)(const kv_params* params);
};

// One protocol: a row of a table.
struct kv_protocol {
    int32_t bit;          // KV_PROTO_*
    const char* name;     // "OPERA", "KVS", "KVL", "PI4"
    double frame_s;       // frame length at the Op05 chip, s
    const kv_pass* pass;  // its decoder
    // Chips of a callsign's 239-chip frame (1 = ON) for the rival tests of
    // other passes: 0, or -1 when it cannot be encoded; call6_out (7 bytes,
    // may be null) receives the callsign as the frame carries it, padded to
    // six. Null: the protocol offers no rival frame.
    int (*frame_chips)(const char* call, uint8_t* chips, char* call6_out);
    // The form in which a decoder object keeps a known callsign: 0 with out
    // (12 bytes), or -1 when this protocol cannot use the name. Null: the
    // name as it stands, at most 11 characters.
    int (*known_name)(const char* name, char* out);
};

// The protocols a deliverable has, in decode order.
struct kv_protocol_table {
    const kv_protocol* const* rows;
    int32_t count;
    int32_t decode;  // bits whose passes run; the other rows serve the rival tests
};

// The row of bit in table, or null.
const kv_protocol* kv_protocol_find(const kv_protocol_table* table, int bit);

// Spots per tile of the wideband path.
constexpr int KV_TILE_SPOTS = 16;

void kv_params_default(kv_params* params);  // and the three options records
void kv_opera_options_default(kv_opera_options* options);
void kv_kavro_options_default(kv_kavro_options* options);
void kv_pi4_options_default(kv_pi4_options* options);

// The lowest sample rate, Hz, that the passes of params->protocols in table
// serve: below it the band asked for lies above the Nyquist frequency, or the
// baseband would be sampled faster than the recording (memory the input
// could inflate at will). The entries below refuse lower rates before they
// allocate anything. wide: for the wideband entries. 0 when no pass applies.
int kv_rate_needed(const kv_protocol_table* table, const kv_params* params, bool iq, bool wide);

// The baseband width (Hz) of the narrowband entries for params, in *width;
// false when params select no keyed pass of table or no width fits.
bool kv_keyed_width(const kv_protocol_table* table, const kv_params* params, int* width);

// Audio block of count doubles at rate Hz; spots sorted by dt. Returns their
// number, or -1 when the block could not be processed.
int kv_decode_real(const kv_protocol_table* table, const double* samples, int64_t count, int rate,
                   const kv_params* params, kv_spot* spots, int max_spots);
// I/Q block; params->freq is relative to the capture centre.
int kv_decode_iq(const kv_protocol_table* table, const double* i, const double* q, int64_t count,
                 int rate, const kv_params* params, kv_spot* spots, int max_spots);
// Wideband decode of audio (q null) or I/Q: kv_scan over freq +- tol for at
// most scan_max carriers above scan_sigma, then one narrow tile per carrier,
// decoded on all cores.
int kv_decode_wide(const kv_protocol_table* table, const double* i, const double* q_or_null,
                   int64_t count, int rate, const kv_params* params, int scan_max,
                   double scan_sigma, kv_spot* spots, int max_spots);
// The same with a given number of worker threads (0 = one per core, 1 = the
// tiles in turn in the calling thread). The result does not depend on it.
int kv_decode_wide_threads(const kv_protocol_table* table, const double* i, const double* q_or_null,
                           int64_t count, int rate, const kv_params* params, int scan_max,
                           double scan_sigma, kv_spot* spots, int max_spots, int threads);
// One decode of a block that several decoders share (kv_decode_real_shared).
struct kv_shared_decode {
    const kv_protocol_table* table;
    const kv_params* params;
    kv_spot* spots;
    int max_spots;
    int count;  // out: what kv_decode_real would return
};
// kv_decode_real for each of n decodes of one audio block, each with the
// spots that call gives. The decodes with keyed passes whose parameters of
// the block agree with the first such (mode, freq, tol, spread_width,
// drift_max) share one baseband and spectrogram; the others are decoded
// alone, and with diagnostics on for any decode every one is, in turn.
// side_by_side: the shared decodes in threads of their own (in turn when no
// thread can be had).
void kv_decode_real_shared(const double* samples, int64_t count, int rate,
                           kv_shared_decode* decodes, int n, bool side_by_side);
// The steps after the baseband: spectrogram, the keyed passes, sort. Count or -1.
int run(const kv_protocol_table* table, const kv_baseband* baseband, const kv_params* params,
        kv_spot* spots, int max_spots);

// The keyed passes of block->table on block, each once, their spots one
// after another (unsorted); their number, or -1.
int kv_run_passes(const kv_block* block, kv_spot* spots, int max_spots);

// qsort comparator on kv_spot: smaller dt first.
int cmp_spot_dt(const void* a, const void* b);
// Copies a 6-character space-padded callsign without its leading and trailing
// spaces into out (7 bytes), NUL-terminated.
void trim_call(const char* call6, char* out);
// Measured chip energies of refined against the 239-chip ON/OFF pattern:
// contrast = (mean ON - mean OFF) / noise, excess = mean OFF / noise - 1,
// both 0 unless both groups hold a measured chip.
void frame_consistency(const kv_hyp* refined, const uint8_t* chips, double* contrast_out,
                       double* excess_out);

// ---- pieces shared by the entries and the passes -----------------------------

// Baseband width B = 125 x 2^k Hz: the smallest with B >= 2 (3 / chip + tol +
// spread_width / 2) + 40 and at least 16 samples per chip; 0 if none fits an int.
int kv_baseband_width(double chip, double tol, double spread_width);
// Window of frame starts for frames of frame_s seconds: lo = max(start_min,
// end_min - frame_s), hi = min(start_max, end_max - frame_s), a negative
// start_max or end_max counting as 1e9.
void kv_start_window(const kv_params* params, double frame_s, double* lo, double* hi);
// Merges one tile spot into held[0..*count): a held spot with the same call
// and dt within half_frame_s is replaced when the new spot is not from the
// deep search and either the held one is or the new one has the higher snr;
// otherwise the new spot is dropped. Without such a twin it is appended while
// *count < max_spots. Returns 1 when held changed.
int kv_merge_spot(kv_spot* held, int* count, int max_spots, const kv_spot* spot,
                  double half_frame_s);

// printf to standard error, or to the calling thread's diagnostic buffer.
void kv_diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// While alive, kv_diag in this thread appends to *buffer.
class kv_diag_capture {
public:
    explicit kv_diag_capture(std::string* buffer);
    ~kv_diag_capture();
    kv_diag_capture(const kv_diag_capture&) = delete;
    kv_diag_capture& operator=(const kv_diag_capture&) = delete;

private:
    std::string* previous_;
};
