#pragma once
// Library-free parts of kavrolive's I/Q decoding: the band a capture offers,
// the tile budget that keeps the passes within their period, and the clock
// error measured from the frames' starts.
#include <cstddef>
#include <cstdint>

// Half-width of the band decoded by default around the centre of an I/Q
// capture of rate Hz: all of it but the edges, where the anti-alias filter
// of a sound card or receiver cuts in.
double live_iq_half_band(int rate);

// Tiles an I/Q pass decodes at most per kind of pass (keyed, PI4): from
// LIVE_IQ_TILES down to LIVE_IQ_TILES_MIN while the passes take longer than
// their period, back up while they take less than LIVE_IQ_QUICK of it (the
// scan of the band costs the same at any number of tiles).
constexpr int LIVE_IQ_TILES = 40;
constexpr int LIVE_IQ_TILES_MIN = 5;
constexpr double LIVE_IQ_QUICK = 0.75;
struct live_iq_budget {
    int tiles = LIVE_IQ_TILES;
    // After a pass of pass_s wall seconds in a period of period_s: the
    // budget halved when the pass was late, doubled (to at most the default)
    // when it was quick. true when the budget changed.
    bool after_pass(double pass_s, double period_s);
};

// The frame-end window of an I/Q pass at `now` whose block holds block_s
// seconds: the usual `recent`, widened to the time since the last pass at
// last_now (NaN: none) and a second, so that a late pass misses no frame
// that ended after the last one; at most the block.
double live_iq_recent(double recent, double block_s, double now, double last_now);

// Frames start on the whole UTC minute (a beacon's schedule): the offset of
// a start from the nearest minute, -30 .. 30 s.
double live_minute_offset(double start_utc);

// The last LIVE_CLOCK_FRAMES offsets of decoded frames and their median: the
// station clock's error as the beacons measure it (a clock that runs ahead
// sees the frames late: a positive offset).
constexpr int LIVE_CLOCK_FRAMES = 64;
class live_clock {
public:
    void add(double offset_s);
    size_t count() const { return n_; }
    // The median of those held (the mean of the middle two for an even
    // number); 0 with none.
    double median() const;

private:
    double held_[LIVE_CLOCK_FRAMES]{};
    size_t n_ = 0;     // held, at most LIVE_CLOCK_FRAMES
    size_t next_ = 0;  // slot of the next offset
};
