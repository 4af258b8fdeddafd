#include "apps/waterfall.h"

#include <cairo.h>
#include <fftw3.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <vector>

#include "core/kvbb.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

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

// The power scale: black, violet, red, orange, yellow, near white. The noise
// sits in the dark violet, a -20 dB frame (5 to 10 dB above it) in red and
// orange. Green never exceeds red, so no pixel is the boxes' colour.
void colour(double v, uint8_t* r, uint8_t* g, uint8_t* b)
{
    struct stop {
        double at, r, g, b;
    };
    static const stop stops[] = {{0.00, 0, 0, 0},     {0.20, 40, 0, 90},   {0.42, 150, 0, 140},
                                 {0.62, 235, 50, 30}, {0.82, 255, 185, 0}, {1.00, 255, 255, 225}};
    v = std::clamp(v, 0.0, 1.0);
    int k = 1;
    while (k < 5 && v > stops[k].at)
        ++k;
    const stop& a = stops[k - 1];
    const stop& c = stops[k];
    const double w = (v - a.at) / (c.at - a.at);
    auto byte = [w](double x, double y) {
        return static_cast<uint8_t>(std::lround(std::clamp(x + (y - x) * w, 0.0, 255.0)));
    };
    *r = byte(a.r, c.r);
    *g = byte(a.g, c.g);
    *b = byte(a.b, c.b);
}

double scale_value(double db_above)
{
    return (db_above - WF_SCALE_LOW_DB) / (WF_SCALE_HIGH_DB - WF_SCALE_LOW_DB);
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

double wf_tick_step(double span, double pixels, double min_px, const std::vector<double>& steps)
{
    for (double s : steps)
        if (s / span * pixels >= min_px)
            return s;
    return steps.empty() ? span : steps.back();
}

const std::vector<double>& wf_time_steps()
{
    static const std::vector<double> steps = {1,    2,    5,     10,    15,   20,   30,
                                              60,   120,  300,   600,   900,  1200, 1800,
                                              3600, 7200, 10800, 21600, 43200};
    return steps;
}

std::vector<double> wf_freq_steps(double span)
{
    std::vector<double> steps;
    for (double p = 0.01; p <= std::max(span, 1.0) * 10.0; p *= 10.0)
        for (double m : {1.0, 2.0, 5.0})
            steps.push_back(m * p);
    return steps;
}

bool wf_overlap(const wf_rect& a, const wf_rect& b)
{
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

std::vector<wf_rect> wf_place_labels(const std::vector<wf_rect>& boxes,
                                     const std::vector<wf_rect>& sizes, const wf_rect& area)
{
    std::vector<wf_rect> placed;
    const auto inside = [&](const wf_rect& r) {
        return r.x >= area.x && r.y >= area.y && r.x + r.w <= area.x + area.w &&
               r.y + r.h <= area.y + area.h;
    };
    const auto fit = [&](wf_rect r) {
        r.x = std::clamp(r.x, area.x, std::max(area.x, area.x + area.w - r.w));
        r.y = std::clamp(r.y, area.y, std::max(area.y, area.y + area.h - r.h));
        return r;
    };
    for (size_t k = 0; k < boxes.size(); ++k) {
        const wf_rect& b = boxes[k];
        const double w = sizes[k].w, h = sizes[k].h;
        // Beside the box first, then below and above it, each moved down a
        // line at a time, then anywhere down the plot's height.
        std::vector<wf_rect> tries;
        const double lines = std::ceil(area.h / h);
        for (double d = 0; d < lines; ++d) {
            const double dy = d * (h + 2.0);
            tries.push_back({b.x + b.w + 4.0, b.y + dy, w, h});
            tries.push_back({b.x - 4.0 - w, b.y + dy, w, h});
            tries.push_back({b.x, b.y + b.h + 2.0 + dy, w, h});
            tries.push_back({b.x, b.y - h - 2.0 - dy, w, h});
            tries.push_back({b.x + b.w + 4.0, b.y - dy, w, h});
            tries.push_back({b.x - 4.0 - w, b.y - dy, w, h});
        }
        const auto clear_of = [&](const wf_rect& r, bool of_boxes) {
            for (const wf_rect& p : placed)
                if (wf_overlap(r, p))
                    return false;
            if (of_boxes)
                for (const wf_rect& o : boxes)
                    if (wf_overlap(r, o))
                        return false;
            return true;
        };
        bool done = false;
        for (bool of_boxes : {true, false}) {
            for (const wf_rect& t : tries)
                if (inside(t) && clear_of(t, of_boxes)) {
                    placed.push_back(t);
                    done = true;
                    break;
                }
            if (done)
                break;
        }
        if (!done)  // a crowded plot: beside the box, over another label
            placed.push_back(fit(tries.front()));
    }
    return placed;
}

double wf_dial_of_name(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    const auto digit = [&](size_t at) {
        return at < name.size() && std::isdigit(static_cast<unsigned char>(name[at]));
    };
    // A field ends at a bound, but a point between digits is a decimal point.
    const auto ends_field = [&](size_t at) {
        const char c = name[at];
        if (c == '.')
            return !(at > 0 && digit(at - 1) && digit(at + 1));
        return c == '_' || c == '-' || c == ' ';
    };
    size_t k = 0;
    while (k < name.size()) {
        size_t end = k;
        while (end < name.size() && !ends_field(end))
            ++end;
        const std::string field = name.substr(k, end - k);
        size_t digits = 0;
        bool point = false;
        while (digits < field.size() && (std::isdigit(static_cast<unsigned char>(field[digits])) ||
                                         (field[digits] == '.' && !point && digits > 0))) {
            point = point || field[digits] == '.';
            ++digits;
        }
        std::string unit = field.substr(digits);
        for (char& c : unit)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const double scale = unit == "hz" ? 1.0 : unit == "khz" ? 1e3 : unit == "mhz" ? 1e6 : 0.0;
        if (digits > 0 && scale > 0.0) {
            const double hz = std::strtod(field.substr(0, digits).c_str(), nullptr) * scale;
            if (hz > 0.0)
                return hz;
        }
        k = end + 1;
    }
    return 0.0;
}

std::string wf_type_fault(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0)
        return "'" + path + "' has no extension; classicd writes .png pictures";
    std::string ext = name.substr(dot);
    std::string lower = ext;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == ".png")
        return "";
    return "'" + ext + "' is not a picture type classicd writes (.png only)";
}

namespace {

// The band and the time the plot covers.
struct wf_view {
    double seconds;  // the recording's length
    wf_band band;
};

// The band's power of one FFT of n points centred on a sample, per plot row:
// the mean of the bins inside the row (the nearest bin when none is).
class band_rows {
public:
    band_rows(const wf_source& src, const wf_view& v, int n) : src_(src), v_(v), n_(n) {}

    bool init(std::string* error)
    {
        buf_.reset(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n_)));
        if (!buf_) {
            *error = "out of memory";
            return false;
        }
        {
            kv_fftw_guard lock;
            plan_.reset(fftw_plan_dft_1d(n_, buf_.get(), buf_.get(), FFTW_FORWARD, FFTW_ESTIMATE));
        }
        if (!plan_) {
            *error = "no FFT plan";
            return false;
        }
        window_.resize(static_cast<size_t>(n_));
        for (int k = 0; k < n_; ++k)
            window_[static_cast<size_t>(k)] = 0.5 - 0.5 * std::cos(2.0 * kPi * (k + 0.5) / n_);
        xi_.resize(static_cast<size_t>(n_));
        xq_.resize(src_.iq ? static_cast<size_t>(n_) : 0);
        return true;
    }

    bool at(int64_t centre, std::vector<double>* rows)
    {
        const int64_t count = src_.count, first = centre - n_ / 2;
        const int64_t lo = std::max<int64_t>(first, 0), hi = std::min<int64_t>(first + n_, count);
        std::fill(xi_.begin(), xi_.end(), 0.0);
        std::fill(xq_.begin(), xq_.end(), 0.0);
        if (hi > lo && !src_.read(lo, hi - lo, xi_.data() + (lo - first),
                                  src_.iq ? xq_.data() + (lo - first) : nullptr))
            return false;
        for (int k = 0; k < n_; ++k) {
            const double w = window_[static_cast<size_t>(k)];
            buf_[k][0] = xi_[static_cast<size_t>(k)] * w;
            buf_[k][1] = src_.iq ? xq_[static_cast<size_t>(k)] * w : 0.0;
        }
        fftw_execute(plan_.get());
        const double freq = v_.band.freq, tol = v_.band.tol;
        const double bin = static_cast<double>(src_.rate) / n_;
        rows->assign(static_cast<size_t>(WF_PLOT_H), 0.0);
        for (int y = 0; y < WF_PLOT_H; ++y) {
            const double top = freq + tol - 2.0 * tol * y / WF_PLOT_H;
            const double low = top - 2.0 * tol / WF_PLOT_H;
            long k0 = std::lround(std::ceil(low / bin));
            long k1 = std::lround(std::floor(top / bin));
            if (k1 < k0)
                k0 = k1 = std::lround(0.5 * (low + top) / bin);
            double sum = 0.0;
            for (long k = k0; k <= k1; ++k) {
                const long m = ((k % n_) + n_) % n_;
                sum += buf_[m][0] * buf_[m][0] + buf_[m][1] * buf_[m][1];
            }
            (*rows)[static_cast<size_t>(y)] = sum / static_cast<double>(k1 - k0 + 1);
        }
        return true;
    }

private:
    const wf_source& src_;
    const wf_view& v_;
    int n_;
    kv_fftw_buf<fftw_complex> buf_{nullptr};
    plan_ptr plan_;
    std::vector<double> window_, xi_, xq_;
};

// Power in dB per plot pixel (row-major, WF_PLOT_W x WF_PLOT_H). FFTs of n
// points on a grid of hops (half an FFT, or a sixteenth of a column on a
// long recording); each column the mean of those within its time or within
// two FFT lengths of its centre, whichever is wider, so that the noise is
// smoothed and a weak carrier stands out of it. The FFTs are made once, in
// time order, and held only while a column needs them. False with *error on
// failure.
bool column_powers(const wf_source& src, const wf_view& v, int n, std::vector<double>* db,
                   std::string* error)
{
    band_rows fft(src, v, n);
    if (!fft.init(error))
        return false;
    const int64_t count = src.count;
    const double column = static_cast<double>(count) / WF_PLOT_W;  // samples per column
    const int64_t hop = std::max<int64_t>(n / 2, static_cast<int64_t>(std::ceil(column / 16.0)));
    const int64_t last = (count - 1) / hop;
    const double half = std::max(column, 4.0 * n) / 2.0;
    std::deque<std::pair<int64_t, std::vector<double>>> held;  // FFT index, its rows
    db->assign(static_cast<size_t>(WF_PLOT_W) * WF_PLOT_H, 0.0);
    std::vector<double> sum(static_cast<size_t>(WF_PLOT_H));
    for (int x = 0; x < WF_PLOT_W; ++x) {
        const double c = (x + 0.5) * column;
        int64_t j0 =
            std::clamp<int64_t>(static_cast<int64_t>(std::ceil((c - half) / hop)), 0, last);
        int64_t j1 =
            std::clamp<int64_t>(static_cast<int64_t>(std::floor((c + half) / hop)), 0, last);
        if (j1 < j0)
            j0 = j1 = std::clamp<int64_t>(std::llround(c / hop), 0, last);
        while (!held.empty() && held.front().first < j0)
            held.pop_front();
        for (int64_t j = held.empty() ? j0 : held.back().first + 1; j <= j1; ++j) {
            held.emplace_back(j, std::vector<double>());
            if (!fft.at(j * hop, &held.back().second)) {
                *error = "the recording could not be read";
                return false;
            }
        }
        std::fill(sum.begin(), sum.end(), 0.0);
        int used = 0;
        for (const auto& [j, rows] : held) {
            if (j < j0 || j > j1)
                continue;
            ++used;
            for (int y = 0; y < WF_PLOT_H; ++y)
                sum[static_cast<size_t>(y)] += rows[static_cast<size_t>(y)];
        }
        for (int y = 0; y < WF_PLOT_H; ++y)
            (*db)[static_cast<size_t>(y) * WF_PLOT_W + x] =
                10.0 * std::log10(sum[static_cast<size_t>(y)] / std::max(used, 1) + 1e-30);
    }
    return true;
}

// The noise floor: the median pixel.
double noise_floor(const std::vector<double>& db)
{
    std::vector<double> sorted = db;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2),
                     sorted.end());
    return sorted[sorted.size() / 2];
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
            colour(scale_value(db[static_cast<size_t>(y) * WF_PLOT_W + x] - floor_db), &r, &g, &b);
            row[WF_LEFT + x] = (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
        }
    }
    cairo_surface_mark_dirty(surface);
}

// Text centred on x (or right-aligned when right), its baseline at y.
void show_text(cairo_t* cr, const char* text, double x, double y, int align)
{
    cairo_text_extents_t ext{};
    cairo_text_extents(cr, text, &ext);
    const double at = align < 0 ? x : align == 0 ? x - ext.x_advance / 2.0 : x - ext.x_advance;
    cairo_move_to(cr, at, y);
    cairo_show_text(cr, text);
}

// The colour bar right of the plot: dB above the noise floor, every 3 dB.
void draw_scale(cairo_t* cr, cairo_surface_t* surface)
{
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < WF_PLOT_H; ++y) {
        uint8_t r = 0, g = 0, b = 0;
        colour(1.0 - (y + 0.5) / WF_PLOT_H, &r, &g, &b);
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(WF_TOP + y) * stride);
        for (int x = 0; x < WF_SCALE_W; ++x)
            row[WF_SCALE_X + x] = (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
    }
    cairo_surface_mark_dirty(surface);
    char text[32];
    for (double d = 0.0; d <= WF_SCALE_HIGH_DB + 1e-9; d += 3.0) {
        const double y = std::floor(WF_TOP + (1.0 - scale_value(d)) * WF_PLOT_H) + 0.5;
        cairo_move_to(cr, WF_SCALE_X + WF_SCALE_W, y);
        cairo_line_to(cr, WF_SCALE_X + WF_SCALE_W + 4, y);
        cairo_stroke(cr);
        std::snprintf(text, sizeof text, d > 0 ? "+%.0f" : "%.0f", d);
        show_text(cr, text, WF_SCALE_X + WF_SCALE_W + 6, y + 4, -1);
    }
    show_text(cr, "dB above", WF_SCALE_X + WF_SCALE_W / 2.0, WF_TOP - 16, 0);
    show_text(cr, "noise", WF_SCALE_X + WF_SCALE_W / 2.0, WF_TOP - 4, 0);
}

// The time axis: UTC clock times when the recording's start is known, else
// seconds (minutes past ten) from the file's start.
void draw_time_axis(cairo_t* cr, const wf_view& v)
{
    const double seconds = v.seconds;
    const double step = wf_tick_step(seconds, WF_PLOT_W, WF_TIME_TICK_PX, wf_time_steps());
    const bool clock = v.band.utc_known;
    const bool minutes = !clock && seconds > 600.0 && step >= 60.0;
    // Ticks on round times of the clock, or of the file.
    const double origin = clock ? v.band.utc : 0.0;
    char text[64];
    for (double t = std::ceil(origin / step - 1e-9) * step - origin; t <= seconds + 1e-9;
         t += step) {
        const double x = std::floor(wf_x(t, seconds)) + 0.5;
        cairo_move_to(cr, x, WF_TOP + WF_PLOT_H);
        cairo_line_to(cr, x, WF_TOP + WF_PLOT_H + 5);
        cairo_stroke(cr);
        if (clock) {
            const std::time_t at = static_cast<std::time_t>(std::llround(origin + t));
            std::tm tm{};
            gmtime_r(&at, &tm);
            std::strftime(text, sizeof text, std::fmod(step, 60.0) == 0.0 ? "%H:%M" : "%H:%M:%S",
                          &tm);
        } else {
            std::snprintf(text, sizeof text, "%.0f", minutes ? t / 60.0 : t);
        }
        show_text(cr, text, x, WF_TOP + WF_PLOT_H + 18, 0);
    }
    std::string caption = minutes ? "time from the file start, min" : "time from the file start, s";
    if (clock) {
        const std::time_t at = static_cast<std::time_t>(std::floor(origin));
        std::tm tm{};
        gmtime_r(&at, &tm);
        std::strftime(text, sizeof text, "UTC, %Y-%m-%d", &tm);
        caption = text;
    }
    show_text(cr, caption.c_str(), WF_LEFT + WF_PLOT_W / 2.0, WF_HEIGHT - 12, 0);
}

// The frequency axis: audio (or I/Q offset) Hz, or RF kHz when the dial is
// known, with as many decimals as the step needs.
void draw_freq_axis(cairo_t* cr, const wf_view& v)
{
    const double freq = v.band.freq, tol = v.band.tol, dial = v.band.dial;
    const double span = 2.0 * tol;
    const double step = wf_tick_step(span, WF_PLOT_H, WF_FREQ_TICK_PX, wf_freq_steps(span));
    const int decimals =
        dial > 0.0
            ? std::clamp(static_cast<int>(std::ceil(-std::log10(step / 1000.0) - 1e-9)), 0, 5)
            : std::clamp(static_cast<int>(std::ceil(-std::log10(step) - 1e-9)), 0, 3);
    char text[64];
    const double lo = dial + freq - tol, hi = dial + freq + tol;
    for (double f = std::ceil(lo / step - 1e-9) * step; f <= hi + 1e-9; f += step) {
        const double y = std::floor(wf_y(f - dial, freq, tol)) + 0.5;
        cairo_move_to(cr, WF_LEFT - 5, y);
        cairo_line_to(cr, WF_LEFT, y);
        cairo_stroke(cr);
        std::snprintf(text, sizeof text, "%.*f", decimals, dial > 0.0 ? f / 1000.0 : f);
        show_text(cr, text, WF_LEFT - 7, y + 4, 1);
    }
    show_text(cr, dial > 0.0 ? "kHz" : "Hz", 4, 14, -1);
}

// Axes, the colour scale and the title.
void draw_labels(cairo_t* cr, cairo_surface_t* surface, const wf_view& v, const std::string& title)
{
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12.0);
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    cairo_set_line_width(cr, 1.0);
    draw_time_axis(cr, v);
    draw_freq_axis(cr, v);
    draw_scale(cr, surface);
    show_text(cr, title.c_str(), WF_LEFT, 20, -1);
}

// The spots: each frame's box (its drift over the frame included, padded by
// 6 pixel rows or 2 FFT bins, whichever is more) and its label beside it,
// inside the plot, clear of the other labels.
void draw_marks(cairo_t* cr, const wf_view& v, double bin, const wf_mark* marks, int nmarks)
{
    const double seconds = v.seconds, freq = v.band.freq, tol = v.band.tol;
    const double span = 2.0 * tol;
    cairo_rectangle(cr, WF_LEFT, WF_TOP, WF_PLOT_W, WF_PLOT_H);
    cairo_clip(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    std::vector<wf_rect> boxes, sizes;
    for (int k = 0; k < nmarks; ++k) {
        const wf_mark& m = marks[k];
        const double f_end = m.freq + m.drift * (m.end - m.start);
        const double pad = std::max(6.0 * span / WF_PLOT_H, 2.0 * bin);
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
        boxes.push_back({x0, y0, x1 - x0 + 2.0, y1 - y0 + 2.0});
        sizes.push_back({0, 0, ext.x_advance + 4.0, 16.0});
    }
    const std::vector<wf_rect> at = wf_place_labels(
        boxes, sizes, {WF_LEFT + 2.0, WF_TOP + 2.0, WF_PLOT_W - 4.0, WF_PLOT_H - 4.0});
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    for (int k = 0; k < nmarks; ++k) {
        const wf_rect& r = at[static_cast<size_t>(k)];
        // A dark backing keeps the label legible over a bright frame.
        cairo_set_source_rgba(cr, 0.0, 0.0, 0.0, 0.6);
        cairo_rectangle(cr, r.x, r.y, r.w, r.h);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
        cairo_move_to(cr, r.x + 2.0, r.y + 12.0);
        cairo_show_text(cr, marks[k].label.c_str());
    }
}

}  // namespace

int wf_write(const char* png, const wf_source& src, const wf_band& band, const wf_mark* marks,
             int nmarks, const std::string& title, std::string* error)
{
    if (!src.read || src.count <= 0 || src.rate <= 0 || !(band.tol > 0.0)) {
        *error = "nothing to draw";
        return -1;
    }
    const wf_view view{static_cast<double>(src.count) / src.rate, band};
    const int n = fft_length(src.rate, band.tol, src.count);
    std::vector<double> db;
    if (!column_powers(src, view, n, &db, error))
        return -1;
    const double floor_db = noise_floor(db);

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
    draw_labels(cr.get(), surface.get(), view, title);
    draw_marks(cr.get(), view, static_cast<double>(src.rate) / n, marks, nmarks);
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
