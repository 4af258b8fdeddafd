// Every library of the tree in one process: each with two objects
// decoding two different recordings on two threads at once, all libraries at
// the same time, must give the spots of a one-thread run. Each library holds
// its own copy of the core and its own FFTW planner lock; this is where a
// clash of those copies, or shared state in one library, shows.
#include <libclassic.h>
#include <libkavro.h>
#include <libkvcore.h>
#include <libquatro.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_recording.h"

namespace {

// One decoder library, seen through its exports.
struct Library {
    const char* name;
    kvdec_decoder* (*create)();
    void (*destroy)(kvdec_decoder*);
    int (*set_known)(kvdec_decoder*, const char*);
    int (*decode)(kvdec_decoder*, const float*, int, double, const kvdec_settings*, kvdec_spot*,
                  int);
    void (*settings_default)(kvdec_settings*);
    const char* (*last_error)(const kvdec_decoder*);
    int protocols;                                    // asked for in the settings
    const char* known;                                // known list, or null
    std::vector<kvsim::Signal> (*frames)(int which);  // recording 0 or 1
};

std::vector<kvsim::Signal> opera_frames(int which)
{
    if (which == 0)
        return {simrec::opera("DL1ABC", 0.5, -18, 1500, 2)};
    return {simrec::opera("PA3FXB", 0.5, -25, 1450, 5), simrec::opera("K1ABC", 0.5, -16, 1560, 9)};
}

std::vector<kvsim::Signal> kavro_frames(int which)
{
    if (which == 0)
        return {simrec::kavro("DL1ABC", "", -18, 1500, 2)};
    return {simrec::kavro("PA3FWM", "JO22", -18, 1450, 1),
            simrec::kavro("K1ABC", "", -17, 1560, 9)};
}

kvsim::Signal pi4_frame(const char* message, double snr_db, double nominal_hz, double start_s)
{
    kvl_step step;
    pi4l_frame_step(message, nullptr, &step);
    return simrec::signal(step, snr_db, nominal_hz, start_s);
}

std::vector<kvsim::Signal> pi4_frames(int which)
{
    if (which == 0)
        return {pi4_frame("DL1ABC", -16, 800, 3)};
    return {pi4_frame("/JO65FR", -17, 760, 1), pi4_frame("K1ABC/P", -15, 880, 19)};
}

const Library LIBRARIES[] = {
    {"libclassic", kvcl_create, kvcl_destroy, kvcl_set_known, kvcl_decode, kvcl_settings_default,
     kvcl_last_error, KV_PROTO_OPERA, "PA3FXB", opera_frames},
    {"libkavro", kvt_create, kvt_destroy, kvt_set_known, kvt_decode, kvt_settings_default,
     kvt_last_error, KV_PROTO_KVS | KV_PROTO_KVL, "PA3FWM", kavro_frames},
    {"libquatro", pi4l_create, pi4l_destroy, pi4l_set_known, pi4l_decode, pi4l_settings_default,
     pi4l_last_error, KV_PROTO_PI4, "K1ABC/P", pi4_frames},
};

struct Job {
    const Library* lib;
    std::vector<float> samples;
    std::vector<kvdec_spot> spots;
    int result = 0;
};

void run_job(Job& job)
{
    kvdec_decoder* d = job.lib->create();
    if (!d) {
        job.result = -2;
        return;
    }
    if (job.lib->known)
        job.lib->set_known(d, job.lib->known);
    kvdec_settings s;
    job.lib->settings_default(&s);
    s.protocols = job.lib->protocols;
    job.spots.assign(16, kvdec_spot{});
    job.result = job.lib->decode(d, job.samples.data(), static_cast<int>(job.samples.size()), 12000,
                                 &s, job.spots.data(), 16);
    job.spots.resize(job.result > 0 ? job.result : 0);
    job.lib->destroy(d);
}

void expect_same(const Job& a, const Job& b)
{
    ASSERT_EQ(a.result, b.result) << a.lib->name;
    for (size_t i = 0; i < a.spots.size(); ++i)
        EXPECT_EQ(std::memcmp(&a.spots[i], &b.spots[i], sizeof(kvdec_spot)), 0)
            << a.lib->name << " spot " << i;
}

// libkvcore's keying detector over one recording, beside the decoders.
struct KeyedJob {
    const std::vector<float>* samples = nullptr;
    std::vector<kvl_keyed_hit> hits;
    int result = 0;
};

void run_keyed(KeyedJob& job)
{
    kvdec_settings s;
    kvcl_settings_default(&s);
    job.hits.assign(8, kvl_keyed_hit{});
    job.result = kvl_keyed(job.samples->data(), static_cast<int>(job.samples->size()), 12000, &s,
                           job.hits.data(), 8, 30.0, 6.0);
    job.hits.resize(job.result > 0 ? job.result : 0);
}

}  // namespace

TEST(LibrariesTogether, ThreadsGiveTheSpotsOfOneThread)
{
    std::vector<Job> reference;
    uint64_t seed = 11;
    for (const Library& lib : LIBRARIES)
        for (int which = 0; which < 2; ++which) {
            Job job;
            job.lib = &lib;
            const kvsim::Recording rec = simrec::render(lib.frames(which), 45, seed++);
            job.samples.assign(rec.x.begin(), rec.x.end());
            run_job(job);
            EXPECT_GT(job.result, 0) << lib.name << " recording " << which;
            reference.push_back(job);
        }

    // The keying detector of libkvcore on the first OPERA recording.
    KeyedJob keyed_reference;
    keyed_reference.samples = &reference[0].samples;
    run_keyed(keyed_reference);
    EXPECT_GT(keyed_reference.result, 0);

    // All libraries, two objects each, and two keying detectors, on threads
    // of their own; twice over.
    for (int round = 0; round < 2; ++round) {
        std::vector<Job> jobs;
        for (const Job& r : reference) {
            Job job;
            job.lib = r.lib;
            job.samples = r.samples;
            jobs.push_back(std::move(job));
        }
        KeyedJob keyed[2];
        std::vector<std::thread> threads;
        for (Job& job : jobs)
            threads.emplace_back(run_job, std::ref(job));
        for (KeyedJob& k : keyed) {
            k.samples = keyed_reference.samples;
            threads.emplace_back(run_keyed, std::ref(k));
        }
        for (std::thread& t : threads)
            t.join();
        for (size_t i = 0; i < jobs.size(); ++i)
            expect_same(jobs[i], reference[i]);
        for (const KeyedJob& k : keyed) {
            ASSERT_EQ(k.result, keyed_reference.result);
            for (size_t i = 0; i < k.hits.size(); ++i)
                EXPECT_EQ(std::memcmp(&k.hits[i], &keyed_reference.hits[i], sizeof(kvl_keyed_hit)),
                          0);
        }
    }
}

// With no room for spots a decode answers how many frames it found, so a
// caller that asks with 0 learns that spots were there.
TEST(LibrariesTogether, NoRoomGivesTheNumberFound)
{
    uint64_t seed = 31;
    for (const Library& lib : LIBRARIES) {
        Job job;
        job.lib = &lib;
        const kvsim::Recording rec = simrec::render(lib.frames(1), 45, seed++);
        job.samples.assign(rec.x.begin(), rec.x.end());
        run_job(job);
        ASSERT_GT(job.result, 0) << lib.name;
        kvdec_decoder* d = lib.create();
        lib.set_known(d, lib.known);
        kvdec_settings s;
        lib.settings_default(&s);
        s.protocols = lib.protocols;
        const int n = static_cast<int>(job.samples.size());
        EXPECT_EQ(lib.decode(d, job.samples.data(), n, 12000, &s, nullptr, 0), job.result)
            << lib.name;
        EXPECT_STREQ(lib.last_error(d), "") << lib.name;
        kvdec_spot one;
        EXPECT_EQ(lib.decode(d, job.samples.data(), n, 12000, &s, &one, 1), 1) << lib.name;
        lib.destroy(d);
    }
}

// One object on two threads at once (which the libraries do not support) is
// turned away, not raced on: every call either works or fails with the
// in-use text, and some calls meet the other thread. The blocks differ in
// length and one thread replaces the known list, so that a race would
// reallocate the buffers the other thread reads.
TEST(LibrariesTogether, OneObjectOnTwoThreadsIsTurnedAway)
{
    uint64_t seed = 41;
    for (const Library& lib : LIBRARIES) {
        const kvsim::Recording rec = simrec::render(lib.frames(0), 45, seed++);
        const std::vector<float> x(rec.x.begin(), rec.x.end());
        kvdec_decoder* d = lib.create();
        ASSERT_NE(d, nullptr);
        kvdec_settings s;
        lib.settings_default(&s);
        s.protocols = lib.protocols;
        s.deep_search = 0;
        std::atomic<int> turned_away{0}, other_errors{0};
        std::atomic<bool> stop{false};
        std::string other_text;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto worker = [&](int which) {
            kvdec_spot spots[8];
            for (int i = 0; i < 400 && !stop; ++i) {
                const int count = 12000 * (which == 0 ? 3 + i % 5 : 8 - i % 4);
                int r = which == 1 && i % 3 == 0
                            ? lib.set_known(d, i % 2 ? lib.known : "G4JNT DL1ABC K1ABC")
                            : lib.decode(d, x.data(), count, 12000, &s, spots, 8);
                if (r == -1) {
                    const std::string text = lib.last_error(d);
                    if (text == "decoder in use by another thread") {
                        ++turned_away;
                    } else if (other_errors++ == 0) {
                        other_text = text;
                    }
                }
                if (turned_away >= 20 || std::chrono::steady_clock::now() > until)
                    stop = true;
            }
        };
        std::thread a(worker, 0), b(worker, 1);
        a.join();
        b.join();
        EXPECT_GT(turned_away, 0) << lib.name;
        EXPECT_EQ(other_errors, 0) << lib.name << ": " << other_text;
        // Alone again, the object works and its text is its own.
        kvdec_spot spots[8];
        EXPECT_GE(lib.decode(d, x.data(), static_cast<int>(x.size()), 12000, &s, spots, 8), 1)
            << lib.name;
        EXPECT_STREQ(lib.last_error(d), "") << lib.name;
        lib.destroy(d);
    }
}
