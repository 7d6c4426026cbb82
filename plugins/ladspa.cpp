// The LADSPA front end: two plugins (talverno_mono, talverno_stereo) over plugins/instance.h,
// with the ports of plugins/ports.h. LADSPA has no log: a rate the instance cannot take fails
// instantiate() with a line on stderr.
#include <ladspa.h>

#include <cstdio>
#include <new>

#include "plugins/instance.h"
#include "plugins/ports.h"

namespace {

namespace tp = talverno::plugins;

// The object behind a LADSPA handle: the instance and one pointer slot per port, in the host's
// port numbering. The array is sized for stereo, 4 audio and 6 control ports, so a mono plugin
// fills the first 8 slots. The buffers belong to the host, and a slot is null until connect_port()
// sets it.
struct ladspa_plugin {
    tp::instance core;
    unsigned channels;
    LADSPA_Data* ports[4 + tp::CONTROL_PORTS] = {};

    ladspa_plugin(unsigned rate, unsigned ch) : core(rate, ch), channels(ch) {}

    LADSPA_Data* control(tp::control_port p) const { return ports[tp::port_index(channels, p)]; }
    // Reads the control ports afresh at each call, so activate() and run() see what the host holds
    // at that moment. A port that is not connected keeps the default of controls, such as 20 for
    // Q.
    tp::controls values() const {
        tp::controls c;
        // The order must follow control_port, whose first four values are the input controls: p =
        // 2 is PORT_SEED and fills c.seed, which in a stereo plugin comes from slot 2 * 2 + 2 = 6.
        float* fields[] = {&c.q, &c.mode, &c.seed, &c.seed_high};
        for (unsigned p = 0; p < 4; ++p) {
            if (const LADSPA_Data* v = control(static_cast<tp::control_port>(p))) {
                *fields[p] = *v;
            }
        }
        return c;
    }
    // Writes the output controls that are connected. run() calls it after the instance has worked,
    // so the non-finite count takes in the block just processed.
    void report() {
        if (LADSPA_Data* v = control(tp::PORT_LATENCY)) {
            *v = static_cast<LADSPA_Data>(core.latency());
        }
        if (LADSPA_Data* v = control(tp::PORT_NONFINITE)) {
            *v = static_cast<LADSPA_Data>(core.nonfinite());
        }
    }
};

ladspa_plugin* self(LADSPA_Handle h) {
    return static_cast<ladspa_plugin*>(h);
}

// The channel count is a template argument because the host passes none here; each descriptor
// names its own instantiation. The rate is checked before the cast to unsigned, which could
// otherwise turn a huge value into a plausible one: with a 32-bit unsigned, 4294967296 + 48000
// would become 48000.
template <unsigned Channels>
LADSPA_Handle instantiate(const LADSPA_Descriptor*, unsigned long rate) {
    const char* refusal = tp::rate_refusal(static_cast<double>(rate));
    if (refusal[0] != '\0') {
        std::fprintf(stderr, "%s (asked for %lu Hz)\n", refusal, rate);
        return nullptr;
    }
    return new (std::nothrow) ladspa_plugin(static_cast<unsigned>(rate), Channels);
}

void connect_port(LADSPA_Handle h, unsigned long port, LADSPA_Data* data) {
    ladspa_plugin* p = self(h);
    // A mono plugin has 8 ports and a stereo one 10; a higher index is ignored, which keeps the
    // write inside the array.
    if (port < 2 * p->channels + tp::CONTROL_PORTS) {
        p->ports[port] = data;
    }
}

void activate(LADSPA_Handle h) {
    ladspa_plugin* p = self(h);
    // LADSPA's activate returns nothing, so a failure cannot be passed on; run() then gives
    // silence. The settings come from the ports, so controls connected or changed after this make
    // the next run() start the noise anew if the settings differ.
    p->core.activate(p->values());
    p->report();
}

void run(LADSPA_Handle h, unsigned long frames) {
    ladspa_plugin* p = self(h);
    const unsigned ch = p->channels;
    // Mono reads slot 0 and writes slot 1; stereo reads slots 0 and 1 and writes slots 2 and 3.
    // The second entries stay null in mono. The host may connect one buffer as input and output,
    // which the instance allows.
    const float* in[2] = {p->ports[0], ch == 2 ? p->ports[1] : nullptr};
    float* out[2] = {p->ports[ch], ch == 2 ? p->ports[ch + 1] : nullptr};
    p->core.run(in, out, frames, p->values());
    p->report();
}

void deactivate(LADSPA_Handle h) {
    self(h)->core.deactivate();
}

void cleanup(LADSPA_Handle h) {
    delete self(h);
}

// The port tables of a plugin of Channels channels.
template <unsigned Channels>
struct tables {
    static constexpr unsigned count = 2 * Channels + tp::CONTROL_PORTS;
    LADSPA_PortDescriptor kinds[count];
    const char* names[count];
    LADSPA_PortRangeHint hints[count];

    tables() : kinds(), names(), hints() {
        const char* audio_in[] = {Channels == 1 ? "Input" : "Input left", "Input right"};
        const char* audio_out[] = {Channels == 1 ? "Output" : "Output left", "Output right"};
        for (unsigned c = 0; c < Channels; ++c) {
            kinds[c] = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
            names[c] = audio_in[c];
            kinds[Channels + c] = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;
            names[Channels + c] = audio_out[c];
        }
        const unsigned at = 2 * Channels;
        constexpr LADSPA_PortRangeHintDescriptor bounded =
            LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE;
        constexpr LADSPA_PortRangeHintDescriptor whole = bounded | LADSPA_HINT_INTEGER;
        kinds[at + tp::PORT_Q] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
        names[at + tp::PORT_Q] = "Q (dB)";
        // Without a logarithmic hint, LADSPA's middle default is the mean of the bounds: (-40 +
        // 80) / 2 = 20, the same as the default in controls. Changing either bound also moves this
        // default.
        hints[at + tp::PORT_Q] = {bounded | LADSPA_HINT_DEFAULT_MIDDLE, tp::Q_MIN, tp::Q_MAX};
        kinds[at + tp::PORT_MODE] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
        names[at + tp::PORT_MODE] = "Mode (0 M, 1 N, 2 S, 3 R)";
        hints[at + tp::PORT_MODE] = {whole | LADSPA_HINT_DEFAULT_0, 0.0f, 3.0f};
        kinds[at + tp::PORT_SEED] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
        names[at + tp::PORT_SEED] = "Seed";
        // The bound is 2^24 - 1, so each whole number up to it is exact in a float; the seed's
        // upper 8 bits come through the next port.
        hints[at + tp::PORT_SEED] = {whole | LADSPA_HINT_DEFAULT_0, 0.0f,
                                     static_cast<float>(tp::SEED_LOW_MAX)};
        kinds[at + tp::PORT_SEED_HIGH] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
        names[at + tp::PORT_SEED_HIGH] = "Seed high (times 16777216)";
        hints[at + tp::PORT_SEED_HIGH] = {whole | LADSPA_HINT_DEFAULT_0, 0.0f,
                                          static_cast<float>(tp::SEED_HIGH_MAX)};
        // Output controls get defaults too: some hosts ask a value of every control port.
        kinds[at + tp::PORT_LATENCY] = LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL;
        names[at + tp::PORT_LATENCY] = "latency";
        // No upper bound is hinted, so the second 0.0f is not a limit.
        hints[at + tp::PORT_LATENCY] = {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_INTEGER |
                                            LADSPA_HINT_DEFAULT_0,
                                        0.0f, 0.0f};
        kinds[at + tp::PORT_NONFINITE] = LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL;
        names[at + tp::PORT_NONFINITE] = "Non-finite inputs";
        hints[at + tp::PORT_NONFINITE] = {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_INTEGER |
                                              LADSPA_HINT_DEFAULT_0,
                                          0.0f, 0.0f};
    }
};

// The descriptors keep pointers into these two objects, so they need static storage and must not
// be temporaries.
const tables<1> mono_tables;
const tables<2> stereo_tables;

template <unsigned Channels>
LADSPA_Descriptor descriptor(unsigned long id, const char* label, const char* name,
                             const tables<Channels>& t) {
    // Zeroing leaves the members not set below null, run_adding among them, which tells the host
    // that they are not offered.
    LADSPA_Descriptor d{};
    d.UniqueID = id;
    d.Label = label;
    d.Properties = 0;  // libsoxr may allocate in run at rates other than 48 kHz
    d.Name = name;
    d.Maker = "TALVERNO";
    d.Copyright = "see the TALVERNO sources";
    d.PortCount = t.count;
    d.PortDescriptors = t.kinds;
    d.PortNames = t.names;
    d.PortRangeHints = t.hints;
    d.instantiate = instantiate<Channels>;
    d.connect_port = connect_port;
    d.activate = activate;
    d.run = run;
    d.deactivate = deactivate;
    d.cleanup = cleanup;
    return d;
}

const LADSPA_Descriptor descriptors[] = {
    descriptor(0x54A1, "talverno_mono", "TALVERNO modulated noise (mono)", mono_tables),
    descriptor(0x54A2, "talverno_stereo", "TALVERNO modulated noise (stereo)", stereo_tables),
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(
    unsigned long index) {
    // The host's SOXR_USE_SIMD becomes 0 (docs/plugins.md): libsoxr's engine, the same on
    // every machine, at the host's loading of the plugin, before any instance converts.
    talverno::audio::use_fixed_resampling_engine();
    // Hosts ask for index 0, 1 and so on until they get null, so this limit must match the number
    // of entries in descriptors.
    return index < 2 ? &descriptors[index] : nullptr;
}
