#pragma once
// Decoder object: what the decoder libraries export. A caller creates an
// object for a protocol mask, may give it known callsigns, and hands it blocks
// of float samples with a kvdec_settings record; the object converts the
// samples, builds the kv_params, runs the pipeline over the protocol table
// the object was made with and converts the spots into the caller's
// kvdec_spot array. Known callsigns are kept in the form the first protocol
// of the object's mask asks for (kv_protocol.known_name).
//
// Errors: a failing call returns -1 and leaves its text in the object, read by
// kvdec_error(); a call that succeeds leaves it empty. The object holds no
// lock: one object, one thread at a time. A call made while another thread is
// inside a call on the same object is turned away: -1, and kvdec_error gives
// "decoder in use by another thread" to the thread turned away.
#include "core/kvdec_records.h"

constexpr int KVDEC_MAX_KNOWN = 256;  // known callsigns per object
constexpr int KVDEC_PIPE_SPOTS = 64;  // pipeline spots per decode call
constexpr int KVDEC_ERROR_LEN = 164;  // error text, terminator included
constexpr int KVDEC_MAX_THREADS = 1024;
constexpr int KVDEC_MAX_COMBINE = 64;  // frames of one period combined at most

struct kvdec_decoder;
struct kv_protocol_table;

// Defaults: protocols 7, deep_search 1, the rest from kv_params_default.
// A null pointer is ignored.
void kvdec_settings_default(kvdec_settings* settings);
// A zeroed object serving the protocols of mask that table decodes; table
// must outlive it. Null when memory is short.
kvdec_decoder* kvdec_create(int mask, const kv_protocol_table* table);
void kvdec_destroy(kvdec_decoder* decoder);  // null is fine
// Replaces the known list with the names of text (commas, semicolons and
// white space separate). Number of callsigns now known, or -1.
int kvdec_set_known(kvdec_decoder* decoder, const char* text);
// Decodes count float samples at rate Hz into at most max_spots spots (start
// order). Their number, 0 when nothing was found or no protocol asked for is
// served, -1 on error. With max_spots 0 nothing is written and the number of
// frames found is returned.
int kvdec_decode(kvdec_decoder* decoder, const float* samples, int count, double rate,
                 const kvdec_settings* settings, kvdec_spot* spots, int max_spots);
// The same, keeping only frames that ended within the last window seconds.
int kvdec_decode_recent(kvdec_decoder* decoder, const float* samples, int count, double rate,
                        const kvdec_settings* settings, kvdec_spot* spots, double window,
                        int max_spots);
// I/Q: count complex samples (I, Q interleaved) at rate Hz, the band
// settings->freq +- settings->tol as offsets from the centre, scanned for
// carriers and decoded in at most max_tiles tiles per kind of pass (keyed
// and raw); spot frequencies are offsets from the centre. As kvdec_decode.
int kvdec_decode_iq(kvdec_decoder* decoder, const float* iq, int count, double rate,
                    const kvdec_settings* settings, kvdec_spot* spots, int max_spots,
                    int max_tiles);
int kvdec_decode_iq_recent(kvdec_decoder* decoder, const float* iq, int count, double rate,
                           const kvdec_settings* settings, kvdec_spot* spots, double window,
                           int max_spots, int max_tiles);
// An I/Q decode leaves out the samples before the earliest start of a frame
// that ends late enough, less this margin (s).
constexpr double KVDEC_LEAD_MARGIN_S = 2.0;
// Carriers of an I/Q block are decoded above this many robust sigmas of the scan.
constexpr double KVDEC_SCAN_SIGMA = 6.0;
// kvdec_decode_recent of the same block by n objects, each with its own spots
// (spots[k], at most max_spots[k]) and count (counts[k], or -1 with the
// object's error): the same spots as n calls, the keyed protocols of the
// objects decoded over one baseband and spectrogram of the block.
// side_by_side: those decodes in threads of their own. Throws std::bad_alloc.
void kvdec_decode_recent_shared(kvdec_decoder* const* decoders, int n, const float* samples,
                                int count, double rate, const kvdec_settings* settings,
                                double window, bool side_by_side, kvdec_spot* const* spots,
                                const int* max_spots, int* counts);
// Worker threads of the object's searches: 1 (as created) works in the
// calling thread, 0 takes one per core; the spots do not depend on it. 0, or
// -1 for a null object or a count outside 0 .. 1024 ("invalid argument").
int kvdec_set_threads(kvdec_decoder* decoder, int threads);
// Repeated frames of one message combined within each block decoded
// (core/kvcombine.h): at most frames of a period; 0 (as created) or 1 = off.
// 0, or -1 for a null object or frames outside 0 .. KVDEC_MAX_COMBINE.
int kvdec_set_combine(kvdec_decoder* decoder, int frames);
// Frames combined into spot index of the last decode: 0 for a single frame,
// 2 or more for a combined one; -1 for a null object or an index outside the
// spots it returned ("invalid argument").
int kvdec_spot_frames(kvdec_decoder* decoder, int index);
// OPERA deep search of the object's decodes also coherent (phase-stable
// carriers): on != 0. 0, or -1 for a null object. Off when created.
int kvdec_set_coherent(kvdec_decoder* decoder, int on);
// Sets the object's error text after a call failed outside it (the C
// boundary's guard); null is fine.
void kvdec_fail(kvdec_decoder* decoder, const char* text);
// Holds an object for the calling thread over a scope in which a library
// keeps state of its own with it (kvdec_extension) and calls the object's
// functions, which then run as usual in this thread. held() false: another
// thread holds it, and kvdec_error tells this thread so.
class kvdec_hold {
public:
    explicit kvdec_hold(kvdec_decoder* decoder);
    ~kvdec_hold();
    kvdec_hold(const kvdec_hold&) = delete;
    kvdec_hold& operator=(const kvdec_hold&) = delete;
    bool held() const { return held_; }

private:
    kvdec_decoder* decoder_;
    bool held_;
};
// The error setter kv_capi (core/kvcapi.h) is given at the exports.
struct kvdec_say {
    kvdec_decoder* decoder;
    void operator()(const char* text) const noexcept { kvdec_fail(decoder, text); }
};
// State that a decoder library keeps with its objects between calls (the PI4
// history of repeated frames). The object owns it and deletes it with itself.
struct kvdec_extension {
    virtual ~kvdec_extension() = default;
};
// The object's extension, null when none was set (or for a null object).
kvdec_extension* kvdec_extension_of(kvdec_decoder* decoder);
// Replaces (and deletes) the extension; the object takes ownership.
void kvdec_set_extension(kvdec_decoder* decoder, kvdec_extension* extension);
// Leaves text as the object's last error (for a library's own calls).
void kvdec_set_error(kvdec_decoder* decoder, const char* text);
// The last error text; "no decoder" for a null object.
const char* kvdec_error(const kvdec_decoder* decoder);
