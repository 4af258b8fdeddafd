// The waterfall picture of classicd -W: the searched band of a recording over
// its whole length as a PNG, each spot drawn as its frame's box with its
// callsign, protocol and SNR beside it.
#ifndef APPS_WATERFALL_H
#define APPS_WATERFALL_H

#include <cstdint>
#include <string>

// The picture's layout in pixels: a plot of time (left to right, the whole
// recording) against frequency (bottom to top, the searched band) inside
// margins for the axes and the title.
constexpr int WF_WIDTH = 1200;
constexpr int WF_HEIGHT = 640;
constexpr int WF_LEFT = 70;
constexpr int WF_RIGHT = 20;
constexpr int WF_TOP = 30;
constexpr int WF_BOTTOM = 50;
constexpr int WF_PLOT_W = WF_WIDTH - WF_LEFT - WF_RIGHT;
constexpr int WF_PLOT_H = WF_HEIGHT - WF_TOP - WF_BOTTOM;
// Colour of the frame boxes (the power scale never reaches it: its red
// channel stays at or below its blue one).
constexpr uint8_t WF_BOX_R = 255, WF_BOX_G = 48, WF_BOX_B = 48;

// One spot as the picture shows it.
struct wf_mark {
    double start;       // frame start, s from the start of the recording
    double end;         // frame end, s
    double freq;        // carrier, Hz (I/Q: relative to the centre)
    double drift;       // Hz/s
    std::string label;  // callsign, protocol and SNR
};

// Where a time (s) and a frequency (Hz) lie in the picture, for a recording of
// seconds s and the band freq +- tol Hz.
double wf_x(double t, double seconds);
double wf_y(double f, double freq, double tol);

// Writes the picture of count samples at rate Hz (i, and q for an I/Q
// capture or null for audio) over freq +- tol Hz, with the marks, to png.
// title heads the picture. 0, or -1 with the reason in *error.
int wf_write(const char* png, const double* i, const double* q, int64_t count, int rate,
             double freq, double tol, const wf_mark* marks, int nmarks, const std::string& title,
             std::string* error);

#endif
