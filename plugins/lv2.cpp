// The LV2 front end: two plugins (mono, stereo) over plugins/instance.h, described in
// talverno.ttl. A rate the instance cannot take fails instantiate() with a message through the
// host's log (stderr where the host has none).
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "plugins/instance.h"
#include "plugins/ports.h"

namespace {

using talverno::plugins::control_port;
using talverno::plugins::instance;

// The object behind an LV2 handle: the instance and the host's buffers, sorted by kind instead of
// by port number. The pointers are not owned and stay null until connect_port() sets them.
struct lv2_plugin {
    instance core;
    unsigned channels;
    const float* in[2] = {nullptr, nullptr};
    float* out[2] = {nullptr, nullptr};
    // Indexed by control_port. The slots of PORT_LATENCY and PORT_NONFINITE stay null, as those
    // two ports are written through the pointers below.
    const float* controls[talverno::plugins::CONTROL_PORTS] = {};
    float* latency = nullptr;
    float* nonfinite = nullptr;

    lv2_plugin(unsigned rate, unsigned ch) : core(rate, ch), channels(ch) {}

    talverno::plugins::controls values() const {
        talverno::plugins::controls c;
        // Must keep the order of the first four control_port values, since p indexes both arrays.
        // An unconnected port leaves the default in place.
        float* fields[] = {&c.q, &c.mode, &c.seed, &c.seed_high};
        for (unsigned p = 0; p < 4; ++p) {
            if (controls[p] != nullptr) {
                *fields[p] = *controls[p];
            }
        }
        return c;
    }
    void report() {
        if (latency != nullptr) {
            *latency = static_cast<float>(core.latency());
        }
        if (nonfinite != nullptr) {
            *nonfinite = static_cast<float>(core.nonfinite());
        }
    }
};

lv2_plugin* self(LV2_Handle h) {
    return static_cast<lv2_plugin*>(h);
}

template <unsigned Channels>
LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*,
                       const LV2_Feature* const* features) {
    // The rate is judged as the double the host gave, before the cast below drops any fraction.
    const char* refusal = talverno::plugins::rate_refusal(rate);
    if (refusal[0] != '\0') {
        LV2_URID_Map* map = nullptr;
        LV2_Log_Log* log = nullptr;
        // The feature array ends with a null pointer, and the array itself may be null. Both
        // features are optional: whatever the host does not offer stays null for the logger, which
        // then prints to stderr.
        for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
            const char* uri = features[i]->URI;
            if (std::strcmp(uri, LV2_URID__map) == 0) {
                map = static_cast<LV2_URID_Map*>(features[i]->data);
            } else if (std::strcmp(uri, LV2_LOG__log) == 0) {
                log = static_cast<LV2_Log_Log*>(features[i]->data);
            }
        }
        LV2_Log_Logger logger;
        lv2_log_logger_init(&logger, map, log);
        lv2_log_error(&logger, "%s (asked for %.17g Hz)\n", refusal, rate);
        return nullptr;
    }
    return new (std::nothrow) lv2_plugin(static_cast<unsigned>(rate), Channels);
}

// Sorts a port by its number. In stereo, 0 and 1 are inputs, 2 and 3 outputs, 4 to 7 the input
// controls, 8 the latency and 9 the non-finite count; port 6 thus lands in controls[2], the seed.
// The two output controls must be tested before the last branch, whose range includes them and
// would store them as inputs. Numbers from 10 up are ignored.
void connect_port(LV2_Handle h, uint32_t port, void* data) {
    lv2_plugin* p = self(h);
    const unsigned ch = p->channels;
    if (port < ch) {
        p->in[port] = static_cast<const float*>(data);
    } else if (port < 2 * ch) {
        p->out[port - ch] = static_cast<float*>(data);
    } else if (port == talverno::plugins::port_index(ch, talverno::plugins::PORT_LATENCY)) {
        p->latency = static_cast<float*>(data);
    } else if (port == talverno::plugins::port_index(ch, talverno::plugins::PORT_NONFINITE)) {
        p->nonfinite = static_cast<float*>(data);
    } else if (port < talverno::plugins::port_index(ch, talverno::plugins::CONTROL_PORTS)) {
        p->controls[port - 2 * ch] = static_cast<const float*>(data);
    }
}

void activate(LV2_Handle h) {
    lv2_plugin* p = self(h);
    // A failure cannot be returned through LV2's activate; the instance then gives silence in
    // run().
    p->core.activate(p->values());
    p->report();
}

void run(LV2_Handle h, uint32_t frames) {
    lv2_plugin* p = self(h);
    // The controls are read once per block, so a change takes effect at the block's first frame.
    // The report follows so that it counts this block's samples.
    p->core.run(p->in, p->out, frames, p->values());
    p->report();
}

void deactivate(LV2_Handle h) {
    self(h)->core.deactivate();
}

void cleanup(LV2_Handle h) {
    delete self(h);
}

// Null for each URI: the plugins offer no extension interface.
const void* extension_data(const char*) {
    return nullptr;
}

const LV2_Descriptor descriptors[] = {
    {"urn:talverno:mono", instantiate<1>, connect_port, activate, run, deactivate, cleanup,
     extension_data},
    {"urn:talverno:stereo", instantiate<2>, connect_port, activate, run, deactivate, cleanup,
     extension_data},
};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    // The host's SOXR_USE_SIMD becomes 0 (docs/plugins.md): libsoxr's engine, the same on
    // every machine, at the host's loading of the plugin, before any instance converts.
    talverno::audio::use_fixed_resampling_engine();
    // Null ends the host's enumeration, so the limit must equal the number of descriptors.
    return index < 2 ? &descriptors[index] : nullptr;
}
