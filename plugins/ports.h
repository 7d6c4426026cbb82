// The plugins' ports, the same in LV2 (talverno.ttl) and LADSPA: the audio inputs, the audio
// outputs, then the controls in this order.
#ifndef TALVERNO_PLUGINS_PORTS_H
#define TALVERNO_PLUGINS_PORTS_H

namespace talverno::plugins {

enum control_port : unsigned {
    PORT_Q,          // input: Q in dB, -40 ... 80, default 20
    PORT_MODE,       // input: 0 M, 1 N, 2 S, 3 R, default 0
    PORT_SEED,       // input: the seed's low part, 0 ... 16777215, default 0
    PORT_SEED_HIGH,  // input: the seed's high part, 0 ... 255, default 0
    PORT_LATENCY,    // output: frames the output lags the input
    PORT_NONFINITE,  // output: non-finite input samples taken as 0 since activation
    CONTROL_PORTS
};

inline constexpr float Q_MIN = -40.0f;
inline constexpr float Q_MAX = 80.0f;

// The index of control port p in a plugin of `channels` channels.
constexpr unsigned port_index(unsigned channels, control_port p) {
    return 2 * channels + p;
}

}  // namespace talverno::plugins

#endif
