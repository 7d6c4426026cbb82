#include "driver/run_statistics.h"

#include <cmath>

#include "mnru/mnru.h"

namespace talverno {

snr_statistics::snr_statistics(char mode, std::size_t channels)
    : mode_(mode), channels_(channels) {}

void snr_statistics::add(std::size_t channel, const double* x, const double* y,
                         std::size_t count) {
    sums& s = channels_.at(channel);
    for (std::size_t i = 0; i < count; ++i) {
        const double d = x[i] - s.prev_in + DC_POLE * s.prev_out;
        s.prev_in = x[i];
        s.prev_out = d;
        s.signal += d * d;
        const double e = mode_ == 'N' ? y[i] : y[i] - d;
        s.added += e * e;
    }
}

std::optional<double> snr_statistics::snr_db() const {
    if (mode_ == 'S') {
        return std::nullopt;
    }
    double signal = 0.0, added = 0.0;
    for (const sums& s : channels_) {
        signal += s.signal;
        added += s.added;
    }
    if (signal == 0.0) {
        return std::nullopt;
    }
    return 10.0 * std::log10(signal / added);
}

}  // namespace talverno
