// libquatro: the PI4 decoder object and frame builder (see libquatro.h).
#include "libquatro.h"

#include <cstdio>
#include <cstring>

#include "core/kvcapi.h"
#include "core/kvdec.h"
#include "pi4/pi4enc.h"
#include "pi4/pi4pass.h"
#include "pi4/pi4sync.h"
#include "proto/kvproto.h"

namespace {
constexpr size_t TEXT_KEEP = 31;  // characters of the message text looked at

int frame_step(const char* message, const char* locator, kvl_step* step)
{
    if (!step)
        return -1;
    *step = kvl_step{};
    char text[TEXT_KEEP + 1];
    if (message && message[0])
        std::snprintf(text, sizeof text, "%s", message);
    else if (locator && locator[0])
        std::snprintf(text, sizeof text, "/%s", locator);
    else
        return -1;
    if (std::strlen(text) > PI4_MESSAGE_LEN)
        return -1;
    for (char* c = text; *c; ++c) {
        if (*c >= 'a' && *c <= 'z')
            *c = static_cast<char>(*c - 'a' + 'A');
        if (pi4_char_value(*c) < 0)
            return -1;
    }
    pi4_make_symbols(text, step->symbols);
    step->kind = KVL_STEP_FRAME;
    step->proto = KV_PROTO_PI4;
    step->count = PI4_SYMBOLS;
    step->symbol_seconds = 1.0 / 6.0;
    step->spacing = PI4_SPACING_HZ;
    step->offset = PI4_OFFSET_HZ;
    std::snprintf(step->text, sizeof step->text, "%s", text);
    return 0;
}

}  // namespace

// The exports: default visibility here, the version script keeps them to pi4l_.
#pragma GCC visibility push(default)
extern "C" {

int pi4l_api_version(void) { return 1; }
const char* pi4l_version(void) { return "1.0.0"; }

void pi4l_settings_default(kvdec_settings* settings)
{
    kv_capi_void(kv_capi_silent{}, [&] { kvdec_settings_default(settings); });
}

pi4l_decoder* pi4l_create(void)
{
    return kv_capi<pi4l_decoder*>(nullptr, kv_capi_silent{},
                                  [] { return kvdec_create(KV_PROTO_PI4, kv_table_pi4()); });
}

void pi4l_destroy(pi4l_decoder* decoder)
{
    kv_capi_void(kv_capi_silent{}, [&] { kvdec_destroy(decoder); });
}

int pi4l_set_known(pi4l_decoder* decoder, const char* callsigns)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return kvdec_set_known(decoder, callsigns); });
}

int pi4l_decode(pi4l_decoder* decoder, const float* samples, int count, double rate,
                const kvdec_settings* settings, kvdec_spot* spots, int max_spots)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] {
        return kvdec_decode(decoder, samples, count, rate, settings, spots, max_spots);
    });
}

int pi4l_decode_recent(pi4l_decoder* decoder, const float* samples, int count, double rate,
                       const kvdec_settings* settings, kvdec_spot* spots, double window,
                       int max_spots)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] {
        return kvdec_decode_recent(decoder, samples, count, rate, settings, spots, window,
                                   max_spots);
    });
}

int pi4l_decode_iq_recent(pi4l_decoder* decoder, const float* iq, int count, double rate,
                          const kvdec_settings* settings, kvdec_spot* spots, double window,
                          int max_spots, int max_tiles)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] {
        return kvdec_decode_iq_recent(decoder, iq, count, rate, settings, spots, window, max_spots,
                                      max_tiles);
    });
}

int pi4l_set_threads(pi4l_decoder* decoder, int threads)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return kvdec_set_threads(decoder, threads); });
}

const char* pi4l_last_error(const pi4l_decoder* decoder) { return kvdec_error(decoder); }

const char* pi4l_proto_name(int protocol) { return protocol == KV_PROTO_PI4 ? "PI4" : ""; }

double pi4l_frame_seconds(void) { return PI4_PROTOCOL.frame_s; }

int pi4l_frame_step(const char* message, const char* locator, kvl_step* step)
{
    return kv_capi(-1, kv_capi_silent{}, [&] { return frame_step(message, locator, step); });
}

}  // extern "C"
#pragma GCC visibility pop
