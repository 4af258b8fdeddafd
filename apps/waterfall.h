// The waterfall picture of classicd -W: the searched band of a recording over
// its whole length as a PNG, each spot drawn as its frame's box with its
// callsign, protocol and SNR beside it, the power as dB above the noise floor
// with its scale at the right.
#ifndef APPS_WATERFALL_H
#define APPS_WATERFALL_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The picture's layout in pixels: a plot of time (left to right, the whole
// recording) against frequency (bottom to top, the searched band) inside
// margins for the axes and the title, the colour scale right of the plot.
constexpr int WF_WIDTH = 1200;
constexpr int WF_HEIGHT = 640;
constexpr int WF_LEFT = 84;
constexpr int WF_RIGHT = 96;
constexpr int WF_TOP = 30;
constexpr int WF_BOTTOM = 50;
constexpr int WF_PLOT_W = WF_WIDTH - WF_LEFT - WF_RIGHT;
constexpr int WF_PLOT_H = WF_HEIGHT - WF_TOP - WF_BOTTOM;
constexpr int WF_SCALE_X = WF_LEFT + WF_PLOT_W + 14;  // the colour bar's left edge
constexpr int WF_SCALE_W = 16;
// Least spacing of tick labels: a time label (HH:MM:SS) is about 56 pixels
// wide, a frequency label 12 high.
constexpr double WF_TIME_TICK_PX = 90.0;
constexpr double WF_FREQ_TICK_PX = 28.0;
// The colour scale: dB above the noise floor (the median pixel) from its
// bottom to its top.
constexpr double WF_SCALE_LOW_DB = -2.0;
constexpr double WF_SCALE_HIGH_DB = 12.0;
// Colour of the frame boxes (the power scale never reaches it: its green
// channel stays at or below its red one).
constexpr uint8_t WF_BOX_R = 40, WF_BOX_G = 255, WF_BOX_B = 90;

// One spot as the picture shows it.
struct wf_mark {
    double start;       // frame start, s from the start of the recording
    double end;         // frame end, s
    double freq;        // carrier, Hz (I/Q: relative to the centre)
    double drift;       // Hz/s
    std::string label;  // callsign, protocol and SNR
};

// The samples drawn: count at rate Hz, read block by block so that a long
// recording is never held whole. read fills i (and q when iq) with samples
// first .. first + n - 1, all inside the recording.
struct wf_source {
    int64_t count = 0;
    int rate = 0;
    bool iq = false;
    std::function<bool(int64_t first, int64_t n, double* i, double* q)> read;
};

// The band drawn and what is known of the recording.
struct wf_band {
    double freq = 0.0, tol = 0.0;  // freq +- tol Hz
    double dial = 0.0;             // RF of 0 Hz (dial or I/Q centre), Hz; 0 unknown
    bool utc_known = false;        // utc: the first sample's UTC, s since 1970
    double utc = 0.0;
};

// Where a time (s) and a frequency (Hz) lie in the picture, for a recording of
// seconds s and the band freq +- tol Hz.
double wf_x(double t, double seconds);
double wf_y(double f, double freq, double tol);

// The tick step of an axis spanning span units over pixels, no closer than
// min_px: the least of steps that keeps them apart (the last when none does).
double wf_tick_step(double span, double pixels, double min_px, const std::vector<double>& steps);
// The steps of a time axis (s: 1 s to 12 h, each a clock's round number) and
// of a frequency axis (1, 2, 5 times a power of ten, from 0.01 Hz).
const std::vector<double>& wf_time_steps();
std::vector<double> wf_freq_steps(double span);

// A rectangle of the picture: left, top, width, height.
struct wf_rect {
    double x, y, w, h;
};
bool wf_overlap(const wf_rect& a, const wf_rect& b);
// Where the labels of sizes (w, h) go beside their boxes, inside area: right
// of the box at its top, below, or left of it, moved down as far as needed,
// so that no two labels overlap and none covers another box where there is
// room. One rectangle per box.
std::vector<wf_rect> wf_place_labels(const std::vector<wf_rect>& boxes,
                                     const std::vector<wf_rect>& sizes, const wf_rect& area);

// The dial (audio) or centre (I/Q) frequency in a recording's name as SDR
// programs write it: a field of digits, with a decimal point or not, and Hz,
// kHz or MHz ("SDRSharp_20261221_031502Z_7040000Hz_IQ.wav", "..._7040kHz_RF"),
// the fields bounded by '_', '-', ' ' or '.'. Hz, or 0 when the name has none.
double wf_dial_of_name(const std::string& path);

// Empty when the picture's name ends in .png (any case), else what is wrong
// ("'.jpg' is not a type classicd writes (.png only)").
std::string wf_type_fault(const std::string& path);

// Writes the picture of src over the band with the marks to png. title heads
// the picture. 0, or -1 with the reason in *error.
int wf_write(const char* png, const wf_source& src, const wf_band& band, const wf_mark* marks,
             int nmarks, const std::string& title, std::string* error);

#endif
