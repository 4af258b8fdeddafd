#include "apps/waterfall.h"

#include <cairo.h>
#include <fftw3.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/kvbb.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRangeDb = 24.0;  // from the noise floor - 4 dB to the top of the scale

struct surface_free {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct cairo_free {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct plan_free {
    void operator()(fftw_plan p) const
    {
        kv_fftw_guard lock;
        fftw_destroy_plan(p);
    }
};
using plan_ptr = std::unique_ptr<std::remove_pointer_t<fftw_plan>, plan_free>;

// The power scale: black, blue, cyan, white (red never above blue).
void colour(double v, uint8_t* r, uint8_t* g, uint8_t* b)
{
    v = std::clamp(v, 0.0, 1.0) * 3.0;
    auto byte = [](double x) {
        return static_cast<uint8_t>(std::lround(std::clamp(x, 0.0, 1.0) * 255.0));
    };
    *b = byte(v);
    *g = byte(v - 1.0);
    *r = byte(v - 2.0);
}

// The FFT length: bins no wider than a pixel row of the band, within 256 and
// 65536 and no longer than the recording.
int fft_length(int rate, double tol, int64_t count)
{
    const double want = rate / std::max(2.0 * tol / WF_PLOT_H, 1e-3);
    int n = 256;
    while (n < 65536 && n < want && 2 * static_cast<int64_t>(n) <= count)
        n *= 2;
    return n;
}

}  // namespace

double wf_x(double t, double seconds)
{
    return WF_LEFT + (seconds > 0.0 ? t / seconds : 0.0) * WF_PLOT_W;
}

double wf_y(double f, double freq, double tol)
{
    return WF_TOP + (freq + tol - f) / (2.0 * tol) * WF_PLOT_H;
}

namespace {

// The band and the time the plot covers.
struct wf_view {
    double seconds;    // the recording's length
    double freq, tol;  // the band freq +- tol Hz
};

// Power in dB per plot pixel (row-major, WF_PLOT_W x WF_PLOT_H): one FFT of n
// points per column, centred on its time; each row the mean of the bins
// inside it (the nearest bin when none is). False with *error on failure.
bool column_powers(const double* i, const double* q, int64_t count, int rate, const wf_view& v,
                   int n, std::vector<double>* db, std::string* error)
{
    const double freq = v.freq, tol = v.tol;
    kv_fftw_buf<fftw_complex> buf(
        static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n)));
    if (!buf) {
        *error = "out of memory";
        return false;
    }
    plan_ptr plan;
    {
        kv_fftw_guard lock;
        plan.reset(fftw_plan_dft_1d(n, buf.get(), buf.get(), FFTW_FORWARD, FFTW_ESTIMATE));
    }
    if (!plan) {
        *error = "no FFT plan";
        return false;
    }
    std::vector<double> window(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        window[static_cast<size_t>(k)] = 0.5 - 0.5 * std::cos(2.0 * kPi * (k + 0.5) / n);

    db->assign(static_cast<size_t>(WF_PLOT_W) * WF_PLOT_H, 0.0);
    std::vector<double> power(static_cast<size_t>(n));
    const double bin = static_cast<double>(rate) / n;
    for (int x = 0; x < WF_PLOT_W; ++x) {
        const double centre = (x + 0.5) / WF_PLOT_W * static_cast<double>(count);
        const int64_t first = static_cast<int64_t>(std::llround(centre)) - n / 2;
        for (int k = 0; k < n; ++k) {
            const int64_t at = first + k;
            const bool inside = at >= 0 && at < count;
            const double w = window[static_cast<size_t>(k)];
            buf[k][0] = inside ? i[at] * w : 0.0;
            buf[k][1] = inside && q ? q[at] * w : 0.0;
        }
        fftw_execute(plan.get());
        for (int k = 0; k < n; ++k)
            power[static_cast<size_t>(k)] = buf[k][0] * buf[k][0] + buf[k][1] * buf[k][1];
        for (int y = 0; y < WF_PLOT_H; ++y) {
            const double top = freq + tol - 2.0 * tol * y / WF_PLOT_H;
            const double low = top - 2.0 * tol / WF_PLOT_H;
            long k0 = std::lround(std::ceil(low / bin));
            long k1 = std::lround(std::floor(top / bin));
            if (k1 < k0)
                k0 = k1 = std::lround(0.5 * (low + top) / bin);
            double sum = 0.0;
            for (long k = k0; k <= k1; ++k)
                sum += power[static_cast<size_t>(((k % n) + n) % n)];
            (*db)[static_cast<size_t>(y) * WF_PLOT_W + x] =
                10.0 * std::log10(sum / static_cast<double>(k1 - k0 + 1) + 1e-30);
        }
    }
    return true;
}

// The bottom of the power scale: the noise floor (the median pixel) - 4 dB.
double scale_floor(const std::vector<double>& db)
{
    std::vector<double> sorted = db;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2),
                     sorted.end());
    return sorted[sorted.size() / 2] - 4.0;
}

// The plot pixels, written into the surface's memory.
void draw_pixels(cairo_surface_t* surface, const std::vector<double>& db, double floor_db)
{
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < WF_PLOT_H; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(WF_TOP + y) * stride);
        for (int x = 0; x < WF_PLOT_W; ++x) {
            uint8_t r = 0, g = 0, b = 0;
            colour((db[static_cast<size_t>(y) * WF_PLOT_W + x] - floor_db) / kRangeDb, &r, &g, &b);
            row[WF_LEFT + x] = (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
        }
    }
    cairo_surface_mark_dirty(surface);
}

// Axes: seconds below, Hz on the left, the title above.
void draw_labels(cairo_t* cr, const wf_view& v, const std::string& title)
{
    const double seconds = v.seconds, freq = v.freq, tol = v.tol;
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12.0);
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    cairo_set_line_width(cr, 1.0);
    char text[96];
    const double tstep = seconds > 600 ? 60.0 : seconds > 120 ? 20.0 : seconds > 40 ? 5.0 : 2.0;
    for (double t = 0.0; t <= seconds + 1e-9; t += tstep) {
        const double x = std::floor(wf_x(t, seconds)) + 0.5;
        cairo_move_to(cr, x, WF_TOP + WF_PLOT_H);
        cairo_line_to(cr, x, WF_TOP + WF_PLOT_H + 5);
        cairo_stroke(cr);
        std::snprintf(text, sizeof text, "%.0f", t);
        cairo_move_to(cr, x - 6, WF_TOP + WF_PLOT_H + 18);
        cairo_show_text(cr, text);
    }
    cairo_move_to(cr, WF_LEFT + WF_PLOT_W / 2.0 - 60, WF_HEIGHT - 12);
    cairo_show_text(cr, "time from the file start, s");
    const double span = 2.0 * tol;
    double fstep = std::pow(10.0, std::floor(std::log10(span / 4.0)));
    if (span / fstep > 10)
        fstep *= 2.0;
    for (double f = std::ceil((freq - tol) / fstep) * fstep; f <= freq + tol + 1e-9; f += fstep) {
        const double y = std::floor(wf_y(f, freq, tol)) + 0.5;
        cairo_move_to(cr, WF_LEFT - 5, y);
        cairo_line_to(cr, WF_LEFT, y);
        cairo_stroke(cr);
        std::snprintf(text, sizeof text, "%.0f", f);
        cairo_move_to(cr, 4, y + 4);
        cairo_show_text(cr, text);
    }
    cairo_move_to(cr, 4, 14);
    cairo_show_text(cr, "Hz");
    cairo_move_to(cr, WF_LEFT, 20);
    cairo_show_text(cr, title.c_str());
}

// The spots: each frame's box (its drift over the frame included, padded by
// 4 pixel rows or 2 FFT bins, whichever is more) and its label beside it,
// inside the plot.
void draw_marks(cairo_t* cr, const wf_view& v, double bin, const wf_mark* marks, int nmarks)
{
    const double seconds = v.seconds, freq = v.freq, tol = v.tol;
    const double span = 2.0 * tol;
    cairo_rectangle(cr, WF_LEFT, WF_TOP, WF_PLOT_W, WF_PLOT_H);
    cairo_clip(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (int k = 0; k < nmarks; ++k) {
        const wf_mark& m = marks[k];
        const double f_end = m.freq + m.drift * (m.end - m.start);
        const double pad = std::max(4.0 * span / WF_PLOT_H, 2.0 * bin);
        const double x0 = std::floor(wf_x(m.start, seconds));
        const double x1 = std::floor(wf_x(m.end, seconds));
        const double y0 = std::floor(wf_y(std::max(m.freq, f_end) + pad, freq, tol));
        const double y1 = std::floor(wf_y(std::min(m.freq, f_end) - pad, freq, tol));
        cairo_set_source_rgb(cr, WF_BOX_R / 255.0, WF_BOX_G / 255.0, WF_BOX_B / 255.0);
        cairo_set_line_width(cr, 2.0);
        cairo_rectangle(cr, x0 + 1.0, y0 + 1.0, x1 - x0, y1 - y0);
        cairo_stroke(cr);
        cairo_text_extents_t ext{};
        cairo_text_extents(cr, m.label.c_str(), &ext);
        double tx = x1 + 6.0;
        if (tx + ext.x_advance > WF_LEFT + WF_PLOT_W)
            tx = x0 - 6.0 - ext.x_advance;
        const double ty = std::clamp(y0 - 4.0, WF_TOP + 14.0, WF_TOP + WF_PLOT_H - 4.0);
        cairo_set_source_rgb(cr, 1.0, 0.9, 0.3);
        cairo_move_to(cr, tx, ty);
        cairo_show_text(cr, m.label.c_str());
    }
}

}  // namespace

int wf_write(const char* png, const double* i, const double* q, int64_t count, int rate,
             double freq, double tol, const wf_mark* marks, int nmarks, const std::string& title,
             std::string* error)
{
    if (!i || count <= 0 || rate <= 0 || !(tol > 0.0)) {
        *error = "nothing to draw";
        return -1;
    }
    const wf_view view{static_cast<double>(count) / rate, freq, tol};
    const int n = fft_length(rate, tol, count);
    std::vector<double> db;
    if (!column_powers(i, q, count, rate, view, n, &db, error))
        return -1;
    const double floor_db = scale_floor(db);

    std::unique_ptr<cairo_surface_t, surface_free> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, WF_WIDTH, WF_HEIGHT));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        *error = "no picture surface";
        return -1;
    }
    std::unique_ptr<cairo_t, cairo_free> cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 0.12, 0.12, 0.12);
    cairo_paint(cr.get());
    draw_pixels(surface.get(), db, floor_db);
    draw_labels(cr.get(), view, title);
    draw_marks(cr.get(), view, static_cast<double>(rate) / n, marks, nmarks);
    cairo_destroy(cr.release());

    const cairo_status_t st = cairo_surface_write_to_png(surface.get(), png);
    surface.reset();
    // The font caches of cairo and fontconfig, released: classicd draws one
    // picture per run, and a leak checker then sees nothing left over.
    cairo_debug_reset_static_data();
    FcFini();
    if (st != CAIRO_STATUS_SUCCESS) {
        *error = cairo_status_to_string(st);
        return -1;
    }
    return 0;
}
