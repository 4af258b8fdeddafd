#include "pi4/fano.h"

#include <cstdio>
#include <memory>
#include <new>

#include "core/kvoom.h"
#include "pi4/tab.h"

namespace {

constexpr unsigned kTail = 31;  // zero bits that return the encoder to state 0

// Expected symbol pair 2 e0 + e1 for an encoder state whose newest bit is 0.
int pair_of(uint64_t state)
{
    uint32_t s = static_cast<uint32_t>(state);
    return (pi4_parity(s & PI4_POLY1) << 1) | pi4_parity(s & PI4_POLY2);
}

struct fano_node {
    uint64_t state;  // encoder register; only the low 32 bits enter the code
    int64_t gamma;   // path metric on arrival
    int metrics[4];  // branch metric per sent pair 2 e0 + e1
    int tm[2];       // candidate branch metrics, best first
    int i;           // branch being tried (0 or 1)
};

// Candidates of a node outside the tail: the better branch first; ties go
// to bit 1, recorded in the state's low bit.
void both_branches(fano_node& n)
{
    int lsym = pair_of(n.state);
    int m0 = n.metrics[lsym];
    int m1 = n.metrics[lsym ^ 3];
    if (m0 > m1) {
        n.tm[0] = m0;
        n.tm[1] = m1;
    } else {
        n.tm[0] = m1;
        n.tm[1] = m0;
        n.state |= 1;
    }
}

}  // namespace

int encode(uint8_t* symbols, const uint8_t* data, unsigned n)
{
    uint32_t state = 0;
    for (unsigned k = 0; k < n; ++k) {
        for (int b = 7; b >= 0; --b) {
            state = (state << 1) | ((data[k] >> b) & 1u);
            *symbols++ = static_cast<uint8_t>(pi4_parity(state & PI4_POLY1));
            *symbols++ = static_cast<uint8_t>(pi4_parity(state & PI4_POLY2));
        }
    }
    return 0;
}

int fano(uint32_t* metric, uint32_t* cycles, uint32_t* max_node, uint8_t* data,
         const uint8_t* symbols, unsigned nbits, const int mettab[2][256], int delta,
         unsigned max_cycles)
{
    // A threshold step that is not positive would tighten or loosen forever.
    if (nbits == 0 || delta <= 0)
        return -1;
    std::unique_ptr<fano_node[]> nodes(new (kv_nothrow) fano_node[nbits + 1]());
    if (!nodes) {
        // Standard error: standard output carries the callers' results.
        std::fputs("malloc failed\n", stderr);
        return -1;
    }
    fano_node* const first = nodes.get();
    fano_node* const last = first + nbits;
    fano_node* const tail = nbits > kTail ? last - kTail : first;

    for (unsigned j = 0; j < nbits; ++j) {
        const uint8_t s0 = symbols[2 * j];
        const uint8_t s1 = symbols[2 * j + 1];
        for (int e0 = 0; e0 < 2; ++e0)
            for (int e1 = 0; e1 < 2; ++e1)
                first[j].metrics[2 * e0 + e1] = mettab[e0][s0] + mettab[e1][s1];
    }

    fano_node* np = first;
    np->state = 0;
    np->gamma = 0;
    both_branches(*np);
    np->i = 0;
    int64_t t = 0;
    fano_node* furthest = np;

    const uint64_t budget = static_cast<uint64_t>(max_cycles) * nbits;
    uint64_t count = 0;
    bool done = false;
    while (!done) {
        if (np > furthest)
            furthest = np;
        const int64_t ngamma = np->gamma + np->tm[np->i];
        if (ngamma >= t) {
            if (np->gamma < t + delta) {  // first visit: tighten the threshold
                while (ngamma >= t + delta)
                    t += delta;
            }
            np[1].gamma = ngamma;
            np[1].state = np->state << 1;
            ++np;
            if (np == last) {
                done = true;
            } else {
                if (np >= tail)
                    np->tm[0] = np->metrics[pair_of(np->state)];
                else
                    both_branches(*np);
                np->i = 0;
            }
        } else {
            for (;;) {
                if (np == first || np[-1].gamma < t) {
                    // Cannot go back: loosen and retry this node from its best branch.
                    t -= delta;
                    if (np->i != 0) {
                        np->i = 0;
                        np->state ^= 1;
                    }
                    break;
                }
                --np;
                if (np < tail && np->i != 1) {
                    np->i = 1;
                    np->state ^= 1;
                    break;
                }
            }
        }
        ++count;
        if (!done && count > budget)
            break;
    }
    if (np > furthest)
        furthest = np;

    if (metric)
        *metric = static_cast<uint32_t>(static_cast<uint64_t>(np->gamma));
    if (cycles)
        *cycles = static_cast<uint32_t>(count);
    if (max_node)
        *max_node = static_cast<uint32_t>(furthest - first);
    for (unsigned b = 0; b < nbits / 8; ++b)
        data[b] = static_cast<uint8_t>(first[8 * b + 7].state);
    return done ? 0 : -1;
}
