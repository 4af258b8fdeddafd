#pragma once
// Deep phase of a decode pass: the frames of known callsigns searched on the
// score map (kvkdeep.h), refined on the baseband, tested against other
// signals and added to the pass's spots. The OPERA pass runs it on OPERA
// frames, the KAVRO pass on the KVS frames of its known callsigns (both 239
// chips in 119 pairs).
#include <cstdint>

#include "core/kvpipe.h"
#include "keyed/kvkdeep.h"

// One pass: its data, settings and held spots.
struct kvk_phase {
    const kv_baseband* bb = nullptr;
    const kv_spec* spec = nullptr;     // with the frame description of the pass
    const kv_params* p = nullptr;      // deep_form, deep_coherent, deep_fa, threads, tol,
                                       // outside_max, off_limit, diag
    const kvk_known* known = nullptr;  // the frames searched
    int known_count = 0;
    // Frames of other signals a hit is compared with (the rival test of the
    // noise-scale and coherent forms), besides the searched ones.
    const kvk_known* extra = nullptr;
    int extra_count = 0;
    // The pass's blind decoder as a source of rival frames of any callsign
    // (the noise-scale and coherent forms); null: none.
    const kvk_blind_source* blind = nullptr;
    int32_t protocol = KV_PROTO_OPERA;  // of the spots written
    // Chips of a held spot of this protocol from its callsign (the copy
    // test): 0, or -1; null: no copy test.
    int (*encode)(const char* call, uint8_t* chips) = nullptr;
    kv_spot* spots = nullptr;
    int held = 0;
    double chip = 0.0;
    double frame_s = 0.0;  // L
    double near_hz = 0.0;  // 3 / chip: frames closer than this are at one frequency
    double snr_corr = 0.0;
    double drift_range = 0.0;
};

// A held spot near (t, freq) as one frame (3 / chip and 0.9 L).
bool kvk_held_near(const kvk_phase& c, double t, double freq);
// A held spot of the same callsign within half a frame.
bool kvk_held_same_call(const kvk_phase& c, const char* call, double t);
// SNR, contrast and OFF excess of a hypothesis against its chips; the pass
// correction is applied to a real estimate only (-99 stays "no estimate").
void kvk_measure(const kv_baseband* bb, const kv_spec* spec, double chip, double snr_corr,
                 const kv_hyp& hyp, const uint8_t* chips, kv_spot& s);
// Copies a callsign into a spot's 16-byte field.
void kvk_copy_call(char* dst, const char* src);

// The deep phase over starts [lo, hi] s: hits of c.known that no held spot
// explains are appended to c.spots (c.held grows, at most to max_spots);
// with p->opera.deep_coherent the coherent search follows.
void kvk_deep_phase(kvk_phase& c, int max_spots, double lo, double hi);
