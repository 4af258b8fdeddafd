// libkavro: the KAVRO decoder object and frame builder (see libkavro.h).
#include "libkavro.h"

#include <cstdio>
#include <cstring>

#include "core/kvcapi.h"
#include "core/kvdec.h"
#include "kavro/kavro.h"
#include "proto/kvproto.h"

namespace {

constexpr double OP05_CHIP = 0.128;  // s

int frame_chips(int protocol)
{
    return protocol == KV_PROTO_KVS   ? 2 * kv_ncoded(KV_KVS) + 1
           : protocol == KV_PROTO_KVL ? 2 * kv_ncoded(KV_KVL) + 1
                                      : 0;
}

int encode(int protocol, const char* callsign, const char* locator, uint8_t* chips, int capacity)
{
    const int length = frame_chips(protocol);
    if (length == 0 || !callsign || !chips || capacity < length)
        return -1;
    uint8_t frame[KV_MAX_FRAME_CHIPS];
    if (protocol == KV_PROTO_KVS) {
        if (kv_encode(KV_KVS, callsign, nullptr, frame) != 0)
            return -1;
    } else {
        if (!locator || !locator[0] || kv_encode(KV_KVL, callsign, locator, frame) != 0)
            return -1;
    }
    std::memcpy(chips, frame, static_cast<size_t>(length));
    return length;
}

int frame_step(int protocol, const char* callsign, const char* locator, kvl_step* step)
{
    if (!step)
        return -1;
    *step = kvl_step{};
    const int n =
        encode(protocol, callsign, locator, step->symbols, static_cast<int>(sizeof step->symbols));
    if (n < 0)
        return -1;
    step->kind = KVL_STEP_FRAME;
    step->proto = protocol;
    step->count = n;
    step->symbol_seconds = OP05_CHIP;  // a caller sending another sub-mode changes it
    if (protocol == KV_PROTO_KVL)
        std::snprintf(step->text, sizeof step->text, "%s %s", callsign, locator);
    else
        std::snprintf(step->text, sizeof step->text, "%s", callsign);
    return 0;
}

}  // namespace

// The exports: default visibility here, the version script keeps them to kvt_.
#pragma GCC visibility push(default)
extern "C" {

int kvt_api_version(void) { return 1; }
const char* kvt_version(void) { return "1.0.0"; }

void kvt_settings_default(kvdec_settings* settings)
{
    kv_capi_void(kv_capi_silent{}, [&] { kvdec_settings_default(settings); });
}

kvt_decoder* kvt_create(void)
{
    return kv_capi<kvt_decoder*>(nullptr, kv_capi_silent{}, [] {
        return kvdec_create(KV_PROTO_KVS | KV_PROTO_KVL, kv_table_kavro());
    });
}

void kvt_destroy(kvt_decoder* decoder)
{
    kv_capi_void(kv_capi_silent{}, [&] { kvdec_destroy(decoder); });
}

int kvt_set_known(kvt_decoder* decoder, const char* callsigns)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return kvdec_set_known(decoder, callsigns); });
}

int kvt_decode(kvt_decoder* decoder, const float* samples, int count, double rate,
               const kvdec_settings* settings, kvdec_spot* spots, int max_spots)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] {
        return kvdec_decode(decoder, samples, count, rate, settings, spots, max_spots);
    });
}

int kvt_decode_recent(kvt_decoder* decoder, const float* samples, int count, double rate,
                      const kvdec_settings* settings, kvdec_spot* spots, double window,
                      int max_spots)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] {
        return kvdec_decode_recent(decoder, samples, count, rate, settings, spots, window,
                                   max_spots);
    });
}

int kvt_decode_iq_recent(kvt_decoder* decoder, const float* iq, int count, double rate,
                         const kvdec_settings* settings, kvdec_spot* spots, double window,
                         int max_spots, int max_tiles)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] {
        return kvdec_decode_iq_recent(decoder, iq, count, rate, settings, spots, window, max_spots,
                                      max_tiles);
    });
}

int kvt_set_combine(kvt_decoder* decoder, int frames)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return kvdec_set_combine(decoder, frames); });
}

int kvt_spot_frames(kvt_decoder* decoder, int index)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return kvdec_spot_frames(decoder, index); });
}

int kvt_set_threads(kvt_decoder* decoder, int threads)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return kvdec_set_threads(decoder, threads); });
}

const char* kvt_last_error(const kvt_decoder* decoder) { return kvdec_error(decoder); }

const char* kvt_proto_name(int protocol)
{
    return protocol == KV_PROTO_KVS ? "KAVRO S" : protocol == KV_PROTO_KVL ? "KAVRO L" : "";
}

int kvt_frame_chips(int protocol) { return frame_chips(protocol); }

int kvt_encode(int protocol, const char* callsign, const char* locator, uint8_t* chips,
               int capacity)
{
    return kv_capi(-1, kv_capi_silent{},
                   [&] { return encode(protocol, callsign, locator, chips, capacity); });
}

int kvt_frame_step(int protocol, const char* callsign, const char* locator, kvl_step* step)
{
    return kv_capi(-1, kv_capi_silent{},
                   [&] { return frame_step(protocol, callsign, locator, step); });
}

}  // extern "C"
#pragma GCC visibility pop
