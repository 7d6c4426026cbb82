#include "level/level.h"

#include <cmath>
#include <limits>

namespace talverno::level {

namespace {

// Counts the frames start ... stop - 1, during which the envelope stayed at
// or above thresholds 0 ... above - 1 and below the others, for those
// thresholds: each such frame and the hangover after it are covered. Frame
// by frame that adds, for the first frame, what its hangover covers beyond
// what was covered already, and 1 for each later frame (whose hangover ends
// one past the previous one's); so in all the frames up to the end of the
// last one's hangover less those covered already.
void cover(const level_meter& m, level_channel& ch, int above, std::uint64_t start,
           std::uint64_t stop) {
    if (stop == start) {
        return;
    }
    const std::uint64_t end = stop + m.hangover;
    for (int j = 0; j < above; ++j) {
        const std::uint64_t from = ch.end[j] > start ? ch.end[j] : start;
        ch.count[j] += end - from;
        ch.end[j] = end;
    }
}

// One channel's values, at a stride of `stride` from `x`, frames base ...
// base + count - 1 of the signal.
template <class T>
void add_channel(const level_meter& m, level_channel& ch, const T* x, std::size_t stride,
                 std::size_t count) {
    const double g = m.g;
    const double h = 1.0 - g;
    double p = ch.p;
    double q = ch.q;
    double energy = ch.energy;
    int above = ch.above;
    std::uint64_t at = m.frames;
    // The frames since `start` had `run` thresholds at or below the envelope.
    std::uint64_t start = at;
    int run = above;
    for (std::size_t f = 0; f < count; ++f, ++at) {
        const double v = static_cast<double>(x[f * stride]);
        energy += v * v;
        p = g * p + h * std::fabs(v);
        q = g * q + h * p;
        // The envelope moves slowly: the count of thresholds at or below it
        // changes by little from one sample to the next, and seldom.
        while (above < LEVEL_THRESHOLDS && q >= m.threshold[above]) {
            ++above;
        }
        while (above > 0 && q < m.threshold[above - 1]) {
            --above;
        }
        if (above != run) {
            cover(m, ch, run, start, at);
            start = at;
            run = above;
        }
    }
    cover(m, ch, run, start, at);
    ch.p = p;
    ch.q = q;
    ch.energy = energy;
    ch.above = above;
}

template <class T>
void add_frames(level_meter& m, const T* frames, std::size_t count) {
    for (unsigned c = 0; c < m.channels; ++c) {
        add_channel(m, m.channel[c], frames + c, m.channels, count);
    }
    m.frames += count;
}

// Active samples of a channel at threshold j among the frames seen: the
// covered ones less those of a hangover still running past the last frame.
std::uint64_t active(const level_meter& m, const level_channel& ch, int j) {
    const std::uint64_t beyond = ch.end[j] > m.frames ? ch.end[j] - m.frames : 0;
    return ch.count[j] - beyond;
}

level_result fail(level_status status) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {status, nan, nan};
}

}  // namespace

void level_init(level_meter& m, unsigned rate, unsigned channels, level_channel* channel) {
    m.rate = rate;
    m.channels = channels;
    m.g = std::exp(-1.0 / (LEVEL_TIME_CONSTANT_S * rate));
    m.hangover = level_hangover(rate);
    m.frames = 0;
    for (int j = 0; j < LEVEL_THRESHOLDS; ++j) {
        m.threshold[j] = LEVEL_FULL_SCALE * std::pow(10.0, level_threshold_dbov(j) / 20.0);
    }
    m.channel = channel;
    for (unsigned c = 0; c < channels; ++c) {
        level_channel& ch = channel[c];
        ch.p = 0.0;
        ch.q = 0.0;
        ch.energy = 0.0;
        ch.above = 0;
        for (int j = 0; j < LEVEL_THRESHOLDS; ++j) {
            ch.count[j] = 0;
            ch.end[j] = 0;
        }
    }
}

void level_add_s16(level_meter& m, const std::int16_t* frames, std::size_t count) {
    add_frames(m, frames, count);
}

void level_add_f64(level_meter& m, const double* frames, std::size_t count) {
    add_frames(m, frames, count);
}

level_result level_measure(const level_meter& m, int channel) {
    const unsigned first = channel < 0 ? 0 : static_cast<unsigned>(channel);
    const unsigned last = channel < 0 ? m.channels : first + 1;
    double energy = 0.0;
    for (unsigned c = first; c < last; ++c) {
        energy += m.channel[c].energy;
    }
    const double samples = static_cast<double>(m.frames) * (last - first);
    if (!(energy > 0.0)) {
        return fail(level_status::no_speech);  // nothing, or digital silence
    }
    double prev_a = 0.0;
    double prev_d = 0.0;
    for (int j = 0; j < LEVEL_THRESHOLDS; ++j) {
        std::uint64_t n = 0;
        for (unsigned c = first; c < last; ++c) {
            n += active(m, m.channel[c], j);
        }
        if (n == 0) {
            // Sound, but not even the lowest threshold reached: too quiet to
            // measure. Higher up: the margin is never reached.
            return fail(j == 0 ? level_status::below_range : level_status::no_speech);
        }
        const double a = 10.0 * std::log10(energy / static_cast<double>(n)) - LEVEL_FULL_SCALE_DB;
        const double d = a - level_threshold_dbov(j) - LEVEL_MARGIN_DB;
        if (d <= 0.0) {
            if (j == 0) {
                return fail(level_status::below_range);
            }
            const double level = prev_a + (a - prev_a) * (prev_d / (prev_d - d));
            const double mean_power = energy / samples;
            double activity = mean_power / std::pow(10.0, (level + LEVEL_FULL_SCALE_DB) / 10.0);
            activity = activity < 1.0 ? activity : 1.0;
            return {level_status::ok, level, activity};
        }
        prev_a = a;
        prev_d = d;
    }
    return fail(level_status::above_range);
}

}  // namespace talverno::level
