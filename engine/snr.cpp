/*
 * Keeps running energy sums for each channel of a run and turns them into decibels on request.
 * Each add() call carries on a channel's DC removal from where its last call stopped, so one
 * channel's values must arrive in order. The two value readers share ratio(), over all channels
 * pooled or for one alone.
 */
#include "engine/snr.h"

#include <cmath>
#include <stdexcept>

#include "mnru/rules.h"

namespace talverno::engine {

namespace {

char upper_mode(char mode) {
    char upper = 0;
    if (!mnru::mode_letter_upper(mode, upper)) {
        throw std::invalid_argument("unknown mode (use M, N or S)");
    }
    return upper;
}

}  // namespace

snr_meter::snr_meter(char mode, std::size_t channels)
    : mode_(upper_mode(mode)), channels_(channels) {}

void snr_meter::add(std::size_t channel, const double* x, const double* y, std::size_t count) {
    if (mode_ == 'S') {
        return;
    }
    // at() throws std::out_of_range for a bad channel, but in mode S the return above comes before
    // that check.
    channel_sums& c = channels_.at(channel);
    double prev_in = c.prev_in;
    double prev_out = c.prev_out;
    double signal = c.signal;
    double added = c.added;
    const bool modulated = mode_ == 'M';
    for (std::size_t i = 0; i < count; ++i) {
        // The processor's DC removal, in its order of operations.
        const double d = x[i] - prev_in + mnru::DC_POLE * prev_out;
        prev_in = x[i];
        prev_out = d;
        const double e = modulated ? y[i] - d : y[i];
        signal += d * d;
        added += e * e;
    }
    c.prev_in = prev_in;
    c.prev_out = prev_out;
    c.signal = signal;
    c.added = added;
}

std::optional<double> snr_meter::value() const {
    // Energies are pooled, not decibels averaged: channels with signal and added of 100 and 1 (20
    // dB) and of 100 and 100 (0 dB) give 200 / 101, about 2.97 dB.
    double signal = 0.0;
    double added = 0.0;
    for (const channel_sums& c : channels_) {
        signal += c.signal;
        added += c.added;
    }
    return ratio(mode_, signal, added);
}

std::optional<double> snr_meter::channel_value(std::size_t channel) const {
    const channel_sums& c = channels_.at(channel);
    return ratio(mode_, c.signal, c.added);
}

std::optional<double> snr_meter::ratio(char mode, double signal, double added) {
    if (mode == 'S' || signal == 0.0) {
        return std::nullopt;
    }
    // Nothing added gives signal / 0 = +infinity; a non-finite value gives NaN.
    return 10.0 * std::log10(signal / added);
}

std::optional<double> measured_snr(char mode, const double* x, const double* y, std::size_t count) {
    snr_meter meter(mode, 1);
    meter.add(0, x, y, count);
    return meter.value();
}

}  // namespace talverno::engine
