// Every export of the four libraries under a failing allocator: from the k-th
// allocation of a call on, every operator new throws, for k swept over the
// allocations the call makes. No exception may reach the caller (it would end
// the process); each call either still succeeds or fails the way its
// interface says (-1, or null from a create call) with "out of memory" in the
// handle's text where it has one.
#include <libclassic.h>
#include <libkavro.h>
#include <libkvcore.h>
#include <libquatro.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "decoder_api.h"
#include "support/sim_recording.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_left{0};     // allocations that still succeed while armed
std::atomic<long> g_counted{0};  // allocations made while counting
std::atomic<bool> g_counting{false};
std::atomic<bool> g_refused{false};  // an allocation was refused in this run

void* allocate(size_t n)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_counted.fetch_add(1, std::memory_order_relaxed);
    if (g_armed.load(std::memory_order_relaxed) &&
        g_left.fetch_sub(1, std::memory_order_relaxed) <= 0) {
        g_refused.store(true, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
// The nothrow forms too, so that every allocation of the libraries goes
// through allocate() and every release through free() (a sanitizer's own
// nothrow new would otherwise be freed here).
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// What one call answered: whether it failed and the handle's text then ("" when
// the export has no handle).
struct Answer {
    bool failed;
    const char* text;  // read after the allocator is back
};

using Call = std::function<Answer()>;

// How a sweep runs: prepare (if any) before each call with the allocator
// sound, so that each run meets the allocations of a first call; samples:
// the most runs; tolerant: the call may absorb every refusal (then it need
// not fail in any run).
struct Sweep {
    std::function<void()> prepare;
    int samples = 120;
    bool tolerant = false;
};

// Runs call with the allocations from the k-th on refused, for k over (a
// sample of) the allocations it makes when nothing fails.
void sweep(const char* what, const Call& call, bool has_text, const Sweep& how = {})
{
    if (how.prepare)
        how.prepare();
    g_counted = 0;
    g_counting = true;
    const Answer clean = call();
    g_counting = false;
    ASSERT_FALSE(clean.failed) << what << ": " << clean.text;
    const long total = g_counted;
    const long step = total > how.samples ? total / how.samples : 1;
    int failures = 0;
    for (long k = 0; k < total; k += step) {
        if (how.prepare)
            how.prepare();
        g_refused = false;
        g_left = k;
        g_armed = true;
        Answer a{true, nullptr};
        try {
            a = call();
        } catch (...) {
            g_armed = false;
            ADD_FAILURE() << what << ": an exception came out at allocation " << k;
            return;
        }
        g_armed = false;
        if (!g_refused)
            continue;
        if (a.failed) {
            ++failures;
            if (has_text) {
                EXPECT_STREQ(a.text, "out of memory") << what << ", allocation " << k;
            }
        } else if (has_text) {
            EXPECT_STREQ(a.text, "") << what << ", allocation " << k;
        }
    }
    if (total > 0 && !how.tolerant) {
        EXPECT_GT(failures, 0) << what << ": " << total << " allocations, none refused";
    }
}

std::vector<float> block(double seconds, uint64_t seed)
{
    const kvsim::Recording rec =
        simrec::render({simrec::opera("DL1ABC", 0.5, -18, 1500, 1)}, seconds, seed);
    return std::vector<float>(rec.x.begin(), rec.x.end());
}

// A create call and its destroy: a null result is the failure.
template <class Create, class Destroy>
void sweep_create(const char* what, Create create, Destroy destroy)
{
    sweep(
        what,
        [&] {
            auto* made = create();
            destroy(made);
            return Answer{made == nullptr, ""};
        },
        false);
}

// The decoder exports of one library, and the protocols asked for.
struct DecoderLib {
    const char* name;
    libtest::DecoderApi api;
    int protocols;
};

const DecoderLib DECODERS[] = {
    {"libclassic",
     {kvcl_create, kvcl_destroy, kvcl_decode, kvcl_decode_recent, kvcl_last_error,
      kvcl_settings_default, kvcl_set_known, kvcl_set_threads},
     KV_PROTO_OPERA},
    {"libkavro",
     {kvt_create, kvt_destroy, kvt_decode, kvt_decode_recent, kvt_last_error, kvt_settings_default,
      kvt_set_known, kvt_set_threads},
     KV_PROTO_KVS | KV_PROTO_KVL},
    {"libquatro",
     {pi4l_create, pi4l_destroy, pi4l_decode, pi4l_decode_recent, pi4l_last_error,
      pi4l_settings_default, pi4l_set_known, pi4l_set_threads},
     KV_PROTO_PI4},
};

}  // namespace

TEST(LibsUnderFailingAllocator, DecoderExports)
{
    const std::vector<float> x = block(12, 5);
    const int n = static_cast<int>(x.size());
    for (const DecoderLib& entry : DECODERS) {
        const libtest::DecoderApi& lib = entry.api;
        const std::string name = entry.name;
        sweep_create((name + " create").c_str(), lib.create, lib.destroy);
        kvdec_decoder* d = nullptr;
        int threads = 1;
        const auto fresh = [&] {
            lib.destroy(d);
            d = lib.create();
            lib.set_known(d, "DL1ABC PA3FXB K1ABC");
            lib.set_threads(d, threads);
        };
        kvdec_settings s;
        lib.settings_default(&s);
        s.protocols = entry.protocols;
        kvdec_spot spots[8];
        const auto answer = [&](int r) { return Answer{r < 0, lib.last_error(d)}; };
        const Sweep each{fresh, 40};
        sweep((name + " set_known").c_str(),
              [&] { return answer(lib.set_known(d, "DL1ABC PA3FXB K1ABC")); }, true, {fresh});
        sweep((name + " decode").c_str(),
              [&] { return answer(lib.decode(d, x.data(), n, 12000, &s, spots, 8)); }, true, each);
        sweep((name + " decode_recent").c_str(),
              [&] { return answer(lib.decode_recent(d, x.data(), n, 12000, &s, spots, 4, 8)); },
              true, each);
        // Worker threads that cannot be had.
        threads = 3;
        sweep((name + " decode on 3 threads").c_str(),
              [&] { return answer(lib.decode(d, x.data(), n, 12000, &s, spots, 8)); }, true, each);
        lib.destroy(d);
    }
}

TEST(LibsUnderFailingAllocator, FrameBuilders)
{
    kvl_step step;
    uint8_t chips[400];
    const struct {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"kvcl_frame_step", [&] { return kvcl_frame_step("PA3FXB", &step); }},
        {"kvcl_encode", [&] { return kvcl_encode("PA3FXB", chips, 400); }},
        {"kvt_frame_step", [&] { return kvt_frame_step(KV_PROTO_KVL, "PA3FWM", "JO22", &step); }},
        {"kvt_encode", [&] { return kvt_encode(KV_PROTO_KVS, "PA3FWM", nullptr, chips, 400); }},
        {"pi4l_frame_step", [&] { return pi4l_frame_step("K1ABC/P", nullptr, &step); }},
    };
    for (const auto& c : cases)
        sweep(
            c.what,
            [&] {
                return Answer{c.call() < 0, ""};
            },
            false);
}

TEST(LibsUnderFailingAllocator, CoreExports)
{
    sweep_create("kvl_tx_create", kvl_tx_create, kvl_tx_destroy);
    kvtx_transmitter* tx = nullptr;
    const auto fresh_tx = [&] {
        kvl_tx_destroy(tx);
        tx = kvl_tx_create();
    };
    kvl_tx_settings ts;
    kvl_tx_settings_default(&ts);
    kvl_step steps[3];
    ASSERT_EQ(kvcl_frame_step("PA3FXB", &steps[0]), 0);
    steps[1] = kvl_step{};
    steps[1].kind = KVL_STEP_CW;
    std::snprintf(steps[1].text, sizeof steps[1].text, "PA3FXB JO22");
    steps[2] = kvl_step{};
    steps[2].kind = KVL_STEP_CARRIER;
    steps[2].seconds = 1;
    sweep("kvl_tx_start",
          [&] {
              const int r = kvl_tx_start(tx, &ts, steps, 3);
              return Answer{r != 0, kvl_tx_last_error(tx)};
          },
          true, {fresh_tx});
    ASSERT_EQ(kvl_tx_start(tx, &ts, steps, 3), 0);
    std::vector<float> out(4800);
    sweep(
        "kvl_tx_render",
        [&] {
            return Answer{kvl_tx_render(tx, out.data(), 4800) < 0, kvl_tx_last_error(tx)};
        },
        true);
    kvl_tx_destroy(tx);

    sweep_create("kvl_audio_create", kvl_audio_create, kvl_audio_destroy);
    kva_audio* a = nullptr;
    const auto fresh_audio = [&] {
        kvl_audio_destroy(a);
        a = kvl_audio_create();
    };
    sweep("kvl_audio_start_input",
          [&] {
              const int r = kvl_audio_start_input(a, KVL_AUDIO_NONE, 48000, 5);
              return Answer{r != 0, kvl_audio_last_error(a)};
          },
          true, {fresh_audio});
    ASSERT_EQ(kvl_audio_start_input(a, KVL_AUDIO_NONE, 48000, 5), 0);
    std::vector<float> in(9600, 0.1f);
    sweep(
        "kvl_audio_push",
        [&] {
            return Answer{kvl_audio_push(a, in.data(), 4800, 2) < 0, kvl_audio_last_error(a)};
        },
        true);
    sweep(
        "kvl_audio_last",
        [&] {
            return Answer{kvl_audio_last(a, in.data(), 1000) < 0, kvl_audio_last_error(a)};
        },
        true);
    kvl_audio_destroy(a);

    const std::vector<float> x = block(40, 9);
    kvdec_settings s;
    kvcl_settings_default(&s);
    kvl_keyed_hit hits[8];
    sweep("kvl_keyed",
          [&] {
              return Answer{
                  kvl_keyed(x.data(), static_cast<int>(x.size()), 12000, &s, hits, 8, 30, 6) < 0,
                  ""};
          },
          false, {nullptr, 40});
    kvdec_spot spots[3]{};
    for (kvdec_spot& sp : spots) {
        std::snprintf(sp.call, sizeof sp.call, "PA3FXB");
        sp.protocol = KV_PROTO_OPERA;
        sp.end = 30.592;
    }
    sweep("kvl_arbitrate",
          [&] {
              return Answer{kvl_arbitrate(spots, 3) != 1, ""};
          },
          false, {nullptr, 120, true});  // without memory for its marks it keeps every spot
}
