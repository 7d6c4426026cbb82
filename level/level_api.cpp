// The C interface over the level meter core.
#include <cmath>
#include <cstdint>
#include <new>

#include "level/level.h"
#include "mnru/allocation.h"
#include "talverno/talverno.h"

namespace meter = talverno::level;

// Puts a C interface over the level meter: creation checks the rate and channel count, places the
// meter and its channel states in one aligned block and hands back a handle to it. The add calls
// check a batch and pass it to the core, and the result call turns the core's status into an error
// code without changing the meter. A batch refused with an error adds nothing, so metering can go
// on after it.
struct talverno_level_meter {
    meter::level_meter core;
};

namespace {

talverno_level_meter* fail(int* error, int code) {
    if (error != nullptr) {
        *error = code;
    }
    return nullptr;
}

bool all_finite(const double* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

talverno_level_meter* talverno_level_create(unsigned rate, unsigned channels, int* error) {
    if (rate < TALVERNO_LEVEL_MIN_RATE || rate > TALVERNO_LEVEL_MAX_RATE || channels < 1 ||
        channels > TALVERNO_LEVEL_MAX_CHANNELS) {
        return fail(error, TALVERNO_ERR_METER_ARG);
    }
    // One block: the meter, then its channels.
    constexpr std::size_t align = alignof(meter::level_channel);
    // Rounds the meter's size up to a multiple of the channels' alignment, so that the first
    // channel state starts aligned: a size of 20 with an alignment of 8 would give 27 / 8 * 8 =
    // 24.
    constexpr std::size_t head = (sizeof(talverno_level_meter) + align - 1) / align * align;
    void* memory = mnru::zero_alloc_aligned(head + channels * sizeof(meter::level_channel),
                                            alignof(talverno_level_meter));
    if (memory == nullptr) {
        return fail(error, TALVERNO_ERR_ALLOC);
    }
    auto* m = new (memory) talverno_level_meter;
    auto* channel =
        reinterpret_cast<meter::level_channel*>(static_cast<unsigned char*>(memory) + head);
    // This leaves the fields unset; level_init gives them their starting values.
    for (unsigned c = 0; c < channels; ++c) {
        new (channel + c) meter::level_channel;
    }
    meter::level_init(m->core, rate, channels, channel);
    if (error != nullptr) {
        *error = TALVERNO_OK;
    }
    return m;
}

int talverno_level_add_s16(talverno_level_meter* m, const int16_t* samples, size_t frames) {
    if (m == nullptr || (frames != 0 && samples == nullptr)) {
        return TALVERNO_ERR_NULL;
    }
    // Keeps frames times channels within size_t, since the sample indexes run up to that product.
    // Creation refuses 0 channels, so the division is defined.
    if (frames > SIZE_MAX / m->core.channels) {
        return TALVERNO_ERR_METER_ARG;
    }
    meter::level_add_s16(m->core, samples, frames);
    return TALVERNO_OK;
}

int talverno_level_add_f64(talverno_level_meter* m, const double* samples, size_t frames) {
    if (m == nullptr || (frames != 0 && samples == nullptr)) {
        return TALVERNO_ERR_NULL;
    }
    if (frames > SIZE_MAX / m->core.channels) {
        return TALVERNO_ERR_METER_ARG;
    }
    // Scans the whole batch before adding any of it: one NaN would stay in the filter states and
    // the energy sum for good.
    if (!all_finite(samples, frames * m->core.channels)) {
        return TALVERNO_ERR_NOT_FINITE;
    }
    meter::level_add_f64(m->core, samples, frames);
    return TALVERNO_OK;
}

int talverno_level_result(const talverno_level_meter* m, int channel, double* level_dbov,
                          double* activity) {
    if (m == nullptr) {
        return TALVERNO_ERR_NULL;
    }
    if (channel != TALVERNO_LEVEL_ALL &&
        (channel < 0 || static_cast<unsigned>(channel) >= m->core.channels)) {
        return TALVERNO_ERR_METER_ARG;
    }
    const meter::level_result r = meter::level_measure(m->core, channel);
    // Written even when the status is not ok, and then NaN; the two early returns above leave both
    // outputs untouched.
    if (level_dbov != nullptr) {
        *level_dbov = r.level_dbov;
    }
    if (activity != nullptr) {
        *activity = r.activity;
    }
    switch (r.status) {
        case meter::level_status::ok:
            return TALVERNO_OK;
        case meter::level_status::no_speech:
            return TALVERNO_ERR_NO_SPEECH;
        case meter::level_status::below_range:
        case meter::level_status::above_range:
            break;
    }
    return TALVERNO_ERR_LEVEL_RANGE;
}

void talverno_level_destroy(talverno_level_meter* m) {
    // The channels and the meter are trivially destructible.
    mnru::aligned_free(m);
}

}  // extern "C"
