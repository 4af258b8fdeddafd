#pragma once
// OPERA list decoder: 119 soft symbols of one frame position -> a short list of
// candidate frames, best first; frame checks; lead over CRC twins; the two
// scoring operations the synchroniser uses to search for OPERA frames.
//
// Soft symbol i (0..118) is chip i div 17 of group i mod 17; a positive value
// favours a coded 1 (pair sent OFF then ON). Group 0 always carries codeword 7
// and group 1 one of codewords 0-3 (the first vector bits are zero and the
// pseudo-random mask starts 1110).
#include <cstdint>

#include "core/kvsync.h"
#include "keyed/kvkwalsh.h"

constexpr int KVC_GROUPS = KVK_GROUPS;
constexpr int KVC_SYMBOLS = 119;

// One list entry: total metric, metric given up against the best frame, and
// the codeword index of each group.
struct kvc_frame {
    double metric;
    double loss;
    uint8_t symbols[KVC_GROUPS];
};

// What kvc_decode_soft reports about its list.
struct kvc_decode_report {
    int tried;      // entries checked
    int rank;       // list index of the valid entry, -1 if none
    double metric;  // metric of the valid entry, or of the first entry (0 for an empty list)
    double loss;    // loss of the valid entry, 0 if none
};

// Twin rows: n (2..4), four groups, four 3-bit XOR values.
constexpr int KVC_NTWINS = 153;
extern const uint8_t KVC_TWINS[KVC_NTWINS][9];

// Correlations of group g (0..16) with the eight codewords.
void group_metrics(const float* soft, int g, double out[8]);
// Sum over the groups of the best allowed group metric.
double kvc_frame_metric(const float* soft);
// Frame metric of n hypotheses at once: soft_rows holds 119 rows of n floats
// (row i = symbol i of each hypothesis); each metric is added to accum[0..n-1].
// scratch and best are caller work arrays of n floats. Allocates nothing.
void score_row(const float* soft_rows, int n, float* accum, float* scratch, float* best);
// score_row for the starts first .. first + count - 1 of spec's map at
// columns col0 .. col0 + width - 1, added to map (count rows of width): the
// same scores, with each position's group transform shared by the 17 starts
// that use it. 0, or -1 when memory ran out.
int kvc_score_starts(const kv_spec* spec, int64_t first, int64_t count, int col0, int width,
                     float* map);
// The OPERA scoring operations for the candidate search and the refinement.
extern const kv_code_ops kvc_code_ops;
// All group metrics of n hypotheses: rows as for score_row; out holds 17 x 8
// rows of n floats, row 8g + w = the metric of codeword w in group g.
void kvc_group_rows(const float* rows, int n, float* out);

// The candidate list: the best frame, every single codeword change,
// pairs of the 16 and triples of the 8 cheapest changes, by loss; writes up to
// depth frames (at most 285) and returns their number.
int kvc_list_frames(const float* soft, int depth, kvc_frame* frames);
// 0 with the callsign (6 chars + NUL) and packed value when the frame is a
// valid OPERA frame, -1 otherwise. call_out and value_out may be null.
int kvc_check_frame(const kvc_frame* frame, char* call_out, uint32_t* value_out);
// List-decodes (depth <= 0 counts as 1); 0 with the first entry that checks, or -1.
int kvc_decode_soft(const float* soft, int depth, char* call_out, uint32_t* value_out,
                    kvc_decode_report* report);
// Smallest metric lead of frame over a valid twin (1e30 when there is none);
// the twin's callsign goes to other_call_out (7 bytes; emptied first).
double kvc_twin_margin(const float* soft, const kvc_frame* frame, int plausible_only,
                       char* other_call_out);

// Valid frames near the soft symbols by ordered-statistics decoding: the
// check bits are treated as an affine function of the 51 vector bits, the 28
// most reliable independent bits are taken from the hard decisions, and every
// pattern of up to `order` (0..3) flips among them is re-encoded (order 3
// among the 20 least reliable of them only). Writes up to max_frames distinct
// frames, highest metric first, each with its loss against the unconstrained
// best frame; returns their number. Frames whose check bytes the encoder
// substitutes (a CRC byte of 0) are not reached; every frame written still
// has to pass kvc_check_frame.
int kvc_osd_frames(const float* soft, int order, int max_frames, kvc_frame* frames);

// Soft symbols from the exact non-coherent likelihood of the two chip energies
// of each pair, in place of their difference: with x the energies in noise
// units and s the carrier-on chip SNR estimated from their mean (120 of 239
// chips ON), soft = ln I0(2 sqrt(s xb)) - ln I0(2 sqrt(s xa)), the log
// likelihood ratio in nats: s (xb - xa) for weak signals, growing only as the
// square roots for strong chips. Pairs with an unmeasured chip give 0.
// Returns the s used.
double kvc_soft_llr(const float* energies, int npairs, double noise, double rescale, float* soft);
// ln I0(z) for z >= 0.
double kvc_log_i0(double z);
