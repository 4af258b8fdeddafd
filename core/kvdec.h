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
// lock: one object, one thread at a time.
#include "core/kvdec_records.h"

constexpr int KVDEC_MAX_KNOWN = 256;  // known callsigns per object
constexpr int KVDEC_PIPE_SPOTS = 64;  // pipeline spots per decode call
constexpr int KVDEC_ERROR_LEN = 164;  // error text, terminator included
constexpr int KVDEC_MAX_THREADS = 1024;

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
// served, -1 on error.
int kvdec_decode(kvdec_decoder* decoder, const float* samples, int count, double rate,
                 const kvdec_settings* settings, kvdec_spot* spots, int max_spots);
// The same, keeping only frames that ended within the last window seconds.
int kvdec_decode_recent(kvdec_decoder* decoder, const float* samples, int count, double rate,
                        const kvdec_settings* settings, kvdec_spot* spots, double window,
                        int max_spots);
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
// OPERA deep search of the object's decodes also coherent (phase-stable
// carriers): on != 0. 0, or -1 for a null object. Off when created.
int kvdec_set_coherent(kvdec_decoder* decoder, int on);
// The last error text; "no decoder" for a null object.
const char* kvdec_error(const kvdec_decoder* decoder);
