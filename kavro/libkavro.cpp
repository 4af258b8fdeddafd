// libkavro: the KAVRO decoder object and frame builder (see libkavro.h).
#include "libkavro.h"

#include <cstdio>
#include <cstring>

#include "core/kvdec.h"
#include "kavro/kavro.h"
#include "proto/kvproto.h"

namespace {

constexpr double OP05_CHIP = 0.128;  // s

}  // namespace

// The exports: default visibility here, the version script keeps them to kvt_.
#pragma GCC visibility push(default)
extern "C" {

int kvt_api_version(void) { return 1; }
const char* kvt_version(void) { return "1.0.0"; }

void kvt_settings_default(kvdec_settings* settings) { kvdec_settings_default(settings); }

kvt_decoder* kvt_create(void)
{
    return kvdec_create(KV_PROTO_KVS | KV_PROTO_KVL, kv_table_kavro());
}

void kvt_destroy(kvt_decoder* decoder) { kvdec_destroy(decoder); }

int kvt_set_known(kvt_decoder* decoder, const char* callsigns)
{
    return kvdec_set_known(decoder, callsigns);
}

int kvt_decode(kvt_decoder* decoder, const float* samples, int count, double rate,
               const kvdec_settings* settings, kvdec_spot* spots, int max_spots)
{
    return kvdec_decode(decoder, samples, count, rate, settings, spots, max_spots);
}

int kvt_decode_recent(kvt_decoder* decoder, const float* samples, int count, double rate,
                      const kvdec_settings* settings, kvdec_spot* spots, double window,
                      int max_spots)
{
    return kvdec_decode_recent(decoder, samples, count, rate, settings, spots, window, max_spots);
}

int kvt_set_threads(kvt_decoder* decoder, int threads)
{
    return kvdec_set_threads(decoder, threads);
}

int kvt_set_combine(kvt_decoder* decoder, int frames) { return kvdec_set_combine(decoder, frames); }

int kvt_spot_frames(kvt_decoder* decoder, int index) { return kvdec_spot_frames(decoder, index); }

const char* kvt_last_error(const kvt_decoder* decoder) { return kvdec_error(decoder); }

const char* kvt_proto_name(int protocol)
{
    return protocol == KV_PROTO_KVS ? "KAVRO S" : protocol == KV_PROTO_KVL ? "KAVRO L" : "";
}

int kvt_frame_chips(int protocol)
{
    return protocol == KV_PROTO_KVS   ? 2 * kv_ncoded(KV_KVS) + 1
           : protocol == KV_PROTO_KVL ? 2 * kv_ncoded(KV_KVL) + 1
                                      : 0;
}

int kvt_encode(int protocol, const char* callsign, const char* locator, uint8_t* chips,
               int capacity)
{
    const int length = kvt_frame_chips(protocol);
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

int kvt_frame_step(int protocol, const char* callsign, const char* locator, kvl_step* step)
{
    if (!step)
        return -1;
    *step = kvl_step{};
    const int n = kvt_encode(protocol, callsign, locator, step->symbols,
                             static_cast<int>(sizeof step->symbols));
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

}  // extern "C"
#pragma GCC visibility pop
