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
// Worker threads of the object's searches: 1 (as created) works in the
// calling thread, 0 takes one per core; the spots do not depend on it. 0, or
// -1 for a null object or a count outside 0 .. 1024 ("invalid argument").
int kvdec_set_threads(kvdec_decoder* decoder, int threads);
// OPERA deep search of the object's decodes also coherent (phase-stable
// carriers): on != 0. 0, or -1 for a null object. Off when created.
int kvdec_set_coherent(kvdec_decoder* decoder, int on);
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
