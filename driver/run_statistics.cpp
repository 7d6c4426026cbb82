/*
 * Passes input and written values unchanged to one meter, which holds all the state that add() and
 * snr_db() share.
 */
#include "driver/run_statistics.h"

namespace talverno {

snr_statistics::snr_statistics(char mode, std::size_t channels) : meter_(mode, channels) {}

void snr_statistics::add(std::size_t channel, const double* x, const double* y,
                         std::size_t count) {
    meter_.add(channel, x, y, count);
}

std::optional<double> snr_statistics::snr_db() const {
    return meter_.value();
}

}  // namespace talverno
