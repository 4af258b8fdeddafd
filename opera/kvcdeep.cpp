#include "opera/kvcdeep.h"

#include <algorithm>
#include <cstring>

#include "opera/kvcdec.h"

int kvc_known_init(const char* text, kvk_known* known)
{
    if (!known)
        return -1;
    std::memset(known, 0, sizeof *known);
    uint8_t chips[KVC_CHIPS];
    char call[7];
    if (kvc_encode(text, chips, call) != 0)
        return -1;
    char bare[7];
    int n = 0;
    for (int i = 0; i < 6 && call[i]; i++)
        if (call[i] != ' ')
            bare[n++] = call[i];
    bare[n] = '\0';
    kvk_known_from_chips(bare, chips, known);
    std::memcpy(known->call, call, sizeof known->call);
    return 0;
}

namespace {

constexpr int BLIND_OSD_FRAMES = 16;
constexpr int LIST_MAX = 285;  // kvc_list_frames writes at most this many

int blind_frames(const float* soft, void* ctx, kvk_known* out, int max)
{
    const kvc_blind_ctx& b = *static_cast<const kvc_blind_ctx*>(ctx);
    kvc_frame frames[LIST_MAX + BLIND_OSD_FRAMES];
    int n = kvc_list_frames(soft, std::clamp(b.depth, 1, LIST_MAX), frames);
    if (b.osd >= 0)
        n += kvc_osd_frames(soft, b.osd, BLIND_OSD_FRAMES, frames + n);
    int got = 0;
    for (int i = 0; i < n && got < max; ++i) {
        char call[7];
        kvk_known k;
        if (kvc_check_frame(&frames[i], call, nullptr) != 0 || kvc_known_init(call, &k) != 0)
            continue;
        bool seen = false;
        for (int j = 0; j < b.count && !seen; ++j)
            seen = std::memcmp(b.known[j].chips, k.chips, KVC_CHIPS) == 0;
        for (int j = 0; j < got && !seen; ++j)
            seen = std::memcmp(out[j].chips, k.chips, KVC_CHIPS) == 0;
        if (!seen)
            out[got++] = k;
    }
    return got;
}

double blind_bound(const float* soft, void*) { return kvc_frame_metric(soft); }

}  // namespace

kvk_blind_source kvc_blind_source(kvc_blind_ctx* ctx)
{
    kvk_blind_source s;
    s.frames = blind_frames;
    s.bound = blind_bound;
    s.ctx = ctx;
    s.codewords = KVC_CODEWORDS;
    return s;
}
