// What a run measures on the values it writes, for the report.
#ifndef TALVERNO_RUN_STATISTICS_H
#define TALVERNO_RUN_STATISTICS_H

#include <cstddef>
#include <optional>
#include <vector>

#include "audio/snr.h"

namespace talverno {

// Filled by a run, channel by channel, with the values it processes.
class run_statistics {
public:
    virtual ~run_statistics() = default;
    // Adds the next count values of one channel: x the input the processor
    // gets and y the values written for it (after rounding and saturation),
    // both in 16-bit scale at 48 kHz.
    virtual void add(std::size_t channel, const double* x, const double* y, std::size_t count) = 0;
};

// The measured SNR (audio/snr.h): 10 log10(sum x'^2 / sum (y - x')^2) in
// mode M and 10 log10(sum x'^2 / sum y^2) in mode N, over all channels, x'
// being the input after the processor's DC removal; none in mode S or for a
// silent input.
class snr_statistics final : public run_statistics {
public:
    // mode 'M', 'N' or 'S'; channels the number of channels of the run.
    snr_statistics(char mode, std::size_t channels);
    void add(std::size_t channel, const double* x, const double* y, std::size_t count) override;
    // The SNR in dB of what was added, or none (mode S, silent input).
    std::optional<double> snr_db() const;

private:
    audio::snr_meter meter_;
};

}  // namespace talverno

#endif
