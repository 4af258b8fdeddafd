// libclassic: the OPERA decoder object and frame builder (see libclassic.h).
#include "libclassic.h"

#include <cstdio>
#include <cstring>

#include "core/kvcapi.h"
#include "core/kvdec.h"
#include "opera/kvcenc.h"
#include "proto/kvproto.h"

namespace {

int encode(const char* callsign, uint8_t* chips, int capacity)
{
    if (!callsign || !chips || capacity < KVC_CHIPS)
        return -1;
    uint8_t frame[KVC_CHIPS];
    if (kvc_encode(callsign, frame, nullptr) != 0)
        return -1;
    std::memcpy(chips, frame, KVC_CHIPS);
    return KVC_CHIPS;
}

int frame_step(const char* callsign, kvl_step* step)
{
    if (!step)
        return -1;
    *step = kvl_step{};
    if (encode(callsign, step->symbols, static_cast<int>(sizeof step->symbols)) < 0)
        return -1;
    step->kind = KVL_STEP_FRAME;
    step->proto = KV_PROTO_OPERA;
    step->count = KVC_CHIPS;
    step->symbol_seconds = 0.128;  // the Op05 chip, the only sub-mode the object decodes
    std::snprintf(step->text, sizeof step->text, "%s", callsign);
    return 0;
}

}  // namespace

// The exports: default visibility here, the version script keeps them to kvcl_.
#pragma GCC visibility push(default)
extern "C" {

int kvcl_api_version(void) { return 1; }
const char* kvcl_version(void) { return "1.0.0"; }

void kvcl_settings_default(kvdec_settings* settings)
{
    kv_capi_void(kv_capi_silent{}, [&] { kvdec_settings_default(settings); });
}

kvcl_decoder* kvcl_create(void)
{
    return kv_capi<kvcl_decoder*>(nullptr, kv_capi_silent{},
                                  [] { return kvdec_create(KV_PROTO_OPERA, kv_table_opera()); });
}

void kvcl_destroy(kvcl_decoder* decoder)
{
    kv_capi_void(kv_capi_silent{}, [&] { kvdec_destroy(decoder); });
}

int kvcl_set_known(kvcl_decoder* decoder, const char* callsigns)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return kvdec_set_known(decoder, callsigns); });
}

int kvcl_decode(kvcl_decoder* decoder, const float* samples, int count, double rate,
                const kvdec_settings* settings, kvdec_spot* spots, int max_spots)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] {
        return kvdec_decode(decoder, samples, count, rate, settings, spots, max_spots);
    });
}

int kvcl_decode_recent(kvcl_decoder* decoder, const float* samples, int count, double rate,
                       const kvdec_settings* settings, kvdec_spot* spots, double window,
                       int max_spots)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] {
        return kvdec_decode_recent(decoder, samples, count, rate, settings, spots, window,
                                   max_spots);
    });
}

int kvcl_decode_iq_recent(kvcl_decoder* decoder, const float* iq, int count, double rate,
                          const kvdec_settings* settings, kvdec_spot* spots, double window,
                          int max_spots, int max_tiles)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] {
        return kvdec_decode_iq_recent(decoder, iq, count, rate, settings, spots, window, max_spots,
                                      max_tiles);
    });
}

int kvcl_set_coherent(kvcl_decoder* decoder, int on)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return kvdec_set_coherent(decoder, on); });
}

int kvcl_set_combine(kvcl_decoder* decoder, int frames)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return kvdec_set_combine(decoder, frames); });
}

int kvcl_spot_frames(kvcl_decoder* decoder, int index)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return kvdec_spot_frames(decoder, index); });
}

int kvcl_set_threads(kvcl_decoder* decoder, int threads)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return kvdec_set_threads(decoder, threads); });
}

const char* kvcl_last_error(const kvcl_decoder* decoder) { return kvdec_error(decoder); }

const char* kvcl_proto_name(int protocol) { return protocol == KV_PROTO_OPERA ? "OPERA" : ""; }

int kvcl_frame_chips(int protocol) { return protocol == KV_PROTO_OPERA ? KVC_CHIPS : 0; }

int kvcl_encode(const char* callsign, uint8_t* chips, int capacity)
{
    return kv_capi(-1, kv_capi_silent{}, [&] { return encode(callsign, chips, capacity); });
}

int kvcl_frame_step(const char* callsign, kvl_step* step)
{
    return kv_capi(-1, kv_capi_silent{}, [&] { return frame_step(callsign, step); });
}

}  // extern "C"
#pragma GCC visibility pop
