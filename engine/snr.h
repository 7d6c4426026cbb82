// The measured SNR of a degraded signal: the energy of the DC-removed input
// against the energy of what the processor added, in dB.
//
//   mode M: 10 log10(sum x'^2 / sum (y - x')^2)
//   mode N: 10 log10(sum x'^2 / sum y^2)
//
// over all values of all channels, where x' is the input after the
// processor's own DC removal (d = x - prev_x + DC_POLE * prev_d, per channel
// from zero state) and y the values written (after rounding and saturation),
// both in 16-bit scale at 48 kHz. There is none in mode S, or when the
// DC-removed input is silent.
#ifndef TALVERNO_ENGINE_SNR_H
#define TALVERNO_ENGINE_SNR_H

#include <cstddef>
#include <optional>
#include <vector>

namespace talverno::engine {

// Accumulates the measured SNR of one run, channel by channel, in calls of
// any length: the result depends only on each channel's values, never on how
// they are cut into calls or on the order the channels come in.
class snr_meter {
public:
    // mode 'M', 'N' or 'S' (either case) and the number of channels of the run.
    // Throws std::invalid_argument for another mode.
    snr_meter(char mode, std::size_t channels);

    // Adds the next count values of one channel: x its input, y the output written for that
    // input, both in 16-bit scale. channel must be below the number given at construction.
    void add(std::size_t channel, const double* x, const double* y, std::size_t count);

    // The SNR in dB of everything added so far (+infinity when nothing was added, NaN for
    // non-finite values); none in mode S or while the DC-removed input is silent.
    std::optional<double> value() const;

    // The SNR of one channel alone (below the number given at construction), as value()
    // gives it for a run of that channel only.
    std::optional<double> channel_value(std::size_t channel) const;

    std::size_t channels() const { return channels_.size(); }

private:
    static std::optional<double> ratio(char mode, double signal, double added);
    struct channel_sums {
        double prev_in = 0.0;   // DC removal: previous input value
        double prev_out = 0.0;  // DC removal: previous output value
        double signal = 0.0;    // sum of x'^2
        double added = 0.0;     // sum of (y - x')^2 (mode M) or y^2 (mode N)
    };
    char mode_;  // 'M', 'N' or 'S'
    std::vector<channel_sums> channels_;
};

// The measured SNR of one channel of count values (16-bit scale), as snr_meter gives it.
// Throws std::invalid_argument for a mode other than M, N or S (either case).
std::optional<double> measured_snr(char mode, const double* x, const double* y, std::size_t count);

}  // namespace talverno::engine

#endif
