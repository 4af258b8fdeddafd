#include "core/kvturns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/kvsync.h"

namespace {

constexpr int FRAME_CHIPS = 239;  // the frames that offer rival chips
constexpr int MIN_OVERLAP = 96;   // chips of the spot's window a placed rival must cover
constexpr int MIN_GROUP = 8;      // chips where one pattern is ON and the other OFF, each way
// Agreement of two callsigns' chips at one placement, in sigma over the half
// that chance gives. A codeword the list decoder forced onto a misaligned
// frame copies it (7.3 and 9.5 sigma in the scenes that showed it), but the
// code's structure lets 0.4 % of pairs of distinct callsigns pass 6 at their
// worst placement (20000 random pairs, worst 7.4): this only picks the
// placements where the energy test below looks, it decides nothing alone.
constexpr double COPY_Z = 6.0;

const kv_protocol* row_of(const kv_protocol_table* table, int32_t bit)
{
    const kv_protocol* row = table ? kv_protocol_find(table, bit) : nullptr;
    return row && row->frame_chips ? row : nullptr;
}

// ON/OFF contrast of chips on energies e, noise units.
double contrast_of(const float* e, double noise, const uint8_t* chips)
{
    double on = 0.0, off = 0.0;
    int n_on = 0, n_off = 0;
    for (int k = 0; k < FRAME_CHIPS; ++k) {
        if (e[k] < 0.0f)
            continue;
        (chips[k] ? on : off) += e[k];
        ++(chips[k] ? n_on : n_off);
    }
    return n_on > 0 && n_off > 0 ? (on / n_on - off / n_off) / noise : 0.0;
}

// Is the spot's pattern (own, contrast c on energies e) a copy of the rival's
// frame placed elsewhere across its window? At a placement where the two
// patterns agree beyond COPY_Z, the chips where they differ decide: a real
// spot finds its contrast there (ON in its own pattern only, against ON in the
// rival's only), a copy finds the energy of the rival frame on both sides,
// less what the list decoder picked out of the noise. Half the contrast
// divides the two.
bool copies_rival(const float* e, double noise, double c, const uint8_t* own, const uint8_t* rival)
{
    for (int j = MIN_OVERLAP - FRAME_CHIPS; j <= FRAME_CHIPS - MIN_OVERLAP; ++j) {
        if (j == 0)
            continue;  // the same place: the list decoder chose between them
        double a = 0.0, b = 0.0;
        int na = 0, nb = 0, agree = 0, overlap = 0;
        for (int k = std::max(0, j); k < std::min(FRAME_CHIPS, FRAME_CHIPS + j); ++k) {
            if (e[k] < 0.0f)
                continue;
            const bool r = rival[k - j] != 0, s = own[k] != 0;
            ++overlap;
            agree += r == s;
            if (r && !s) {
                a += e[k];
                ++na;
            } else if (s && !r) {
                b += e[k];
                ++nb;
            }
        }
        if (overlap < MIN_OVERLAP || na < MIN_GROUP || nb < MIN_GROUP)
            continue;
        const double z = (agree - 0.5 * overlap) / std::sqrt(0.25 * overlap);
        if (z > COPY_Z && (a / na - b / nb) / noise > -0.5 * c)
            return true;
    }
    return false;
}

// Is blind spot s a codeword forced onto the frame of another callsign held
// at its frequency? The rival's name, if so.
const char* straddled(const kv_block* block, const kv_spec& spec, const kv_spot& s,
                      const kv_spot* spots, int n, double near_hz)
{
    const kv_protocol* own_row = row_of(block->table, s.protocol);
    uint8_t own[KV_MAX_CHIPS];
    if (!own_row || own_row->frame_chips(s.call, own, nullptr) != 0)
        return nullptr;
    const kv_baseband* bb = block->baseband;
    const double freq = s.freq - bb->center;
    float e[KV_MAX_CHIPS];
    if (kv_chip_energies_sp(bb, &spec, std::llround(s.dt * bb->rate), e, freq, s.drift) <
        MIN_OVERLAP)
        return nullptr;
    const double noise = kv_noise_at(&spec, freq);
    if (!(noise > 0.0))
        return nullptr;
    const double c = contrast_of(e, noise, own);
    for (int k = 0; k < n; ++k) {
        const kv_spot& h = spots[k];
        if (std::strcmp(h.call, s.call) == 0 || !(std::fabs(h.freq - s.freq) < near_hz))
            continue;
        const kv_protocol* row = row_of(block->table, h.protocol);
        uint8_t rival[KV_MAX_CHIPS];
        if (row && row->frame_chips(h.call, rival, nullptr) == 0 &&
            copies_rival(e, noise, c, own, rival))
            return h.call;
    }
    return nullptr;
}

}  // namespace

int kv_drop_straddling(const kv_block* block, kv_spot* spots, int n)
{
    if (!block || !block->baseband || !block->spec || n < 2)
        return n;
    kv_spec spec = *block->spec;
    kv_spec_frame(&spec, FRAME_CHIPS / 2, nullptr);
    const double chip = static_cast<double>(spec.spc) / block->baseband->rate;
    const double near_hz = 1.0 / chip;
    // Decided on every spot as the passes held them, then removed.
    std::vector<char> gone(static_cast<size_t>(n), 0);
    for (int k = 0; k < n; ++k) {
        const kv_spot& s = spots[k];
        if (s.deep || s.frames != 0)
            continue;
        const char* rival = straddled(block, spec, s, spots, n, near_hz);
        gone[static_cast<size_t>(k)] = rival != nullptr;
        if (rival && block->params->diag)
            kv_diag("Spot %s at %.3f s %.2f Hz dropped: a copy of %s's frame placed across it\n",
                    s.call, s.dt, s.freq, rival);
    }
    int kept = 0;
    for (int k = 0; k < n; ++k)
        if (!gone[static_cast<size_t>(k)])
            spots[kept++] = spots[k];
    return kept;
}
