// The waterfall of classicd -W: its tick steps, label placement and picture
// type, and a long recording drawn in bounded memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/waterfall.h"
#include "support/run_program.h"
#include "support/sim_recording.h"

namespace {

const std::string kProg = CLASSICD_PATH;

// The step is the least that keeps labels apart, whatever the span: 2 h reads
// in quarter hours, 45 s in 5 s, a 96 kHz band in 5 kHz.
TEST(Waterfall, TickStepsKeepLabelsApart)
{
    struct Case {
        const char* what;
        double span, pixels, min_px, step;
    } const cases[] = {
        {"45 s", 45.0, WF_PLOT_W, WF_TIME_TICK_PX, 5.0},
        {"10 min", 600.0, WF_PLOT_W, WF_TIME_TICK_PX, 60.0},
        {"2 h", 7200.0, WF_PLOT_W, WF_TIME_TICK_PX, 900.0},
        {"24 h", 86400.0, WF_PLOT_W, WF_TIME_TICK_PX, 10800.0},
        {"1 s", 1.0, WF_PLOT_W, WF_TIME_TICK_PX, 1.0},
        {"400 Hz", 400.0, WF_PLOT_H, WF_FREQ_TICK_PX, 20.0},
        {"96 kHz", 96000.0, WF_PLOT_H, WF_FREQ_TICK_PX, 5000.0},
        {"10 Hz", 10.0, WF_PLOT_H, WF_FREQ_TICK_PX, 0.5},
        {"3 MHz", 3e6, WF_PLOT_H, WF_FREQ_TICK_PX, 200000.0},
    };
    for (const Case& c : cases) {
        const bool time = c.min_px == WF_TIME_TICK_PX;
        const std::vector<double> steps = time ? wf_time_steps() : wf_freq_steps(c.span);
        const double step = wf_tick_step(c.span, c.pixels, c.min_px, steps);
        EXPECT_NEAR(step, c.step, 1e-9 * c.step) << c.what;
        // Apart, and no finer step would be.
        if (c.span / step > 1.0) {
            EXPECT_GE(step / c.span * c.pixels, c.min_px) << c.what;
        }
        for (double s : steps)
            if (s < step * (1 - 1e-9)) {
                EXPECT_LT(s / c.span * c.pixels, c.min_px) << c.what << ": " << s;
            }
    }
}

// Labels of frames side by side, stacked in frequency or crowding the plot's
// edges never overlap, stay inside the plot, and keep off the other boxes
// where there is room.
TEST(Waterfall, LabelsOfNeighbouringSpotsStayApart)
{
    const wf_rect area{WF_LEFT, WF_TOP, WF_PLOT_W, WF_PLOT_H};
    const wf_rect label{0, 0, 150, 16};
    struct Case {
        const char* what;
        std::vector<wf_rect> boxes;
    } const cases[] = {
        {"two frames 10 Hz apart", {{300, 300, 600, 8}, {310, 292, 600, 8}}},
        {"five frames a row apart",
         {{200, 300, 500, 6},
          {202, 306, 500, 6},
          {204, 312, 500, 6},
          {206, 318, 500, 6},
          {208, 324, 500, 6}}},
        {"at the right edge", {{1000, 200, 100, 8}, {1010, 208, 94, 8}}},
        {"at the top", {{400, WF_TOP, 300, 6}, {420, WF_TOP + 4, 300, 6}}},
        {"short frames of a long recording",
         {{500, 300, 4, 8}, {501, 310, 4, 8}, {502, 320, 4, 8}}},
    };
    for (const Case& c : cases) {
        const std::vector<wf_rect> sizes(c.boxes.size(), label);
        const std::vector<wf_rect> at = wf_place_labels(c.boxes, sizes, area);
        ASSERT_EQ(at.size(), c.boxes.size()) << c.what;
        for (size_t k = 0; k < at.size(); ++k) {
            EXPECT_GE(at[k].x, area.x) << c.what;
            EXPECT_GE(at[k].y, area.y) << c.what;
            EXPECT_LE(at[k].x + at[k].w, area.x + area.w) << c.what;
            EXPECT_LE(at[k].y + at[k].h, area.y + area.h) << c.what;
            for (size_t j = 0; j < k; ++j)
                EXPECT_FALSE(wf_overlap(at[k], at[j])) << c.what << ": labels " << j << ", " << k;
            for (const wf_rect& b : c.boxes)
                EXPECT_FALSE(wf_overlap(at[k], b)) << c.what << ": label " << k;
        }
    }
}

TEST(Waterfall, OnlyPngNamesAreTaken)
{
    struct Case {
        const char* path;
        const char* fault;
    } const cases[] = {
        {"w.png", ""},
        {"out/W.PNG", ""},
        {"w.jpg", "'.jpg' is not a picture type classicd writes (.png only)"},
        {"a.png.svg", "'.svg' is not a picture type classicd writes (.png only)"},
        {"w", "'w' has no extension; classicd writes .png pictures"},
        {"dir.d/w", "'dir.d/w' has no extension; classicd writes .png pictures"},
        {".png", "'.png' has no extension; classicd writes .png pictures"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wf_type_fault(c.path), c.fault) << c.path;

    // classicd: a usage error before any decode, nothing written.
    std::remove("wf_refused.jpg");
    const testprog::Outcome r =
        testprog::run_program(kProg, {"-W", "wf_refused.jpg", "none.wav"}, "wf_", 60);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kProg + ": -W: '.jpg' is not a picture type classicd writes (.png only)\n");
    EXPECT_EQ(std::fopen("wf_refused.jpg", "rb"), nullptr);
}

// Peak memory of a classicd run, kB, with its status.
long peak_kb(const std::string& args, int* status)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string cmd = "exec " + kProg + " " + args + " >/dev/null 2>&1";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    rusage use{};
    wait4(pid, &st, 0, &use);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return use.ru_maxrss;
}

// Half an hour at 8 kHz (115 MB of samples read whole) drawn from windows of
// two minutes: the picture costs no more than the windowed decode, well under
// the whole file, and shows the frame's box.
TEST(Waterfall, LongRecordingDrawnInBoundedMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer the peak memory is the sanitizer's, not the program's";
#endif
    const std::string wav = "wf_long.wav";
    simrec::render_file(simrec::config(8000, 1800.0, false, 5, true),
                        {simrec::opera("DL1ABC", 0.5, -18.0, 1500.0, 300.0)}, wav);
    int st = 0;
    const long windows = peak_kb("-T 000000 -b 2 -W wf_long.png " + wav, &st);
    EXPECT_EQ(st, 0);
    const long whole = peak_kb("-T 000000 -b 0 -W wf_whole.png " + wav, &st);
    EXPECT_EQ(st, 0);
    EXPECT_LT(windows, 100 * 1024) << "kB";
    EXPECT_LT(windows * 4, whole) << windows << " kB windowed, " << whole << " kB whole";
    std::remove(wav.c_str());
    std::remove("wf_long.png");
    std::remove("wf_whole.png");
}

}  // namespace

namespace {

TEST(Waterfall, DialFrequencyFromTheName)
{
    struct Case {
        const char* path;
        double hz;
    } const cases[] = {
        {"SDRSharp_20261221_031502Z_7040000Hz_IQ.wav", 7040000.0},
        {"/rec/HDSDR_20261221_031502Z_7040kHz_RF.wav", 7040000.0},
        {"HDSDR_20261221_031502Z_137.5kHz_AF.wav", 137500.0},
        {"beacon-10.1387MHz.wav", 10138700.0},
        {"beacon_1500HZ.wav", 1500.0},
        {"beacon.wav", 0.0},
        {"261221_031502.wav", 0.0},
        {"7040000Hz/beacon.wav", 0.0},  // a folder's name is not the recording's
        {"band_100kHzwide.wav", 0.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(wf_dial_of_name(c.path), c.hz, 1e-6) << c.path;
}

}  // namespace
