#include "mnru/mnru.h"

#include <cmath>
#include <cstdlib>

#include "mnru/allocation.h"
#include "mnru/coefficients.h"
#include "mnru/kernel_impl.h"
#include "mnru/noise_state.h"

namespace {

constexpr int HISTORY = mnru::P50_TAPS - 1;

// Process-wide filter buffers: one record may be active at a time.
// noise_scratch is the speech-shape filter's linear working buffer: HISTORY
// past high-pass outputs (oldest first), then the block's high-pass output.
double* noise_scratch = nullptr;
double* fir_delay = nullptr;   // P50_TAPS doubles, element 0 newest
double* sos_memory = nullptr;  // two doubles, [1] added to the next output

// The active record's Gaussian table in fixed point, and the table it was
// made from (rebuilt whenever the record has a new table).
std::int32_t gauss_fixed[GAUSS_TABLE_SIZE];
const float* gauss_fixed_source = nullptr;

void refresh_fixed_table(const float* table) {
    if (table != gauss_fixed_source) {
        for (int i = 0; i < GAUSS_TABLE_SIZE; ++i) {
            gauss_fixed[i] = static_cast<std::int32_t>(static_cast<double>(table[i]) *
                                                       mnru::detail::GAUSS_FIXED_SCALE);
        }
        gauss_fixed_source = table;
    }
}

template <typename T>
void release(T*& p) {
    std::free(p);
    p = nullptr;
}

void release_all(MNRU_context* s) {
    gauss_fixed_source = nullptr;
    release(s->gauss_table);
    release(s->noise);
    release(noise_scratch);
    release(fir_delay);
    release(sos_memory);
}

template <typename T>
bool allocate(T*& p, std::size_t n) {
    p = static_cast<T*>(mnru::zero_alloc(n, sizeof(T)));
    return p != nullptr;
}

bool initialise(MNRU_context* s, std::int32_t count, std::int32_t seed, std::int8_t mode,
                double q_db) {
    // A second OP_INIT on an active record starts it afresh.
    release_all(s);
    const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 1;
    if (!allocate(s->noise, n) || !allocate(noise_scratch, HISTORY + n)) {
        return false;
    }
    s->seed = seed;
    s->signal_gain = (mode == MODE_MODULATED || mode == MODE_SIGNAL) ? 1.0 : 0.0;
    s->noise_gain = (mode == MODE_MODULATED || mode == MODE_NOISE)
                        ? std::pow(10.0, q_db * -0.05) * NOISE_GAIN_REF
                        : 0.0;
    s->table_pending = 1;
    s->prev_out = 0.0;
    s->prev_in = 0.0;
    return allocate(fir_delay, mnru::P50_TAPS) && allocate(sos_memory, 2);
}

// The noise path for one block of count >= 1 values.
void process_noise(MNRU_context* s, double* input, double* output, std::int32_t count) {
    const mnru::detail::kernel_entries& kernel = mnru::detail::active();
    double* lin = noise_scratch;
    for (int k = 0; k < HISTORY; ++k) {
        lin[HISTORY - 1 - k] = fir_delay[k];
    }

    // Gaussian values, gain, high-pass section and DC removal in one pass:
    // the two recursions run side by side while the draws fill the gaps.
    mnru::detail::front_state st{};
    refresh_fixed_table(s->gauss_table);
    st.table = gauss_fixed;
    st.index = mnru::detail::index_state;
    st.noise_gain = s->noise_gain;
    st.sos = mnru::HP115_SOS.data();
    st.sos_m0 = sos_memory[0];
    st.sos_m1 = sos_memory[1];
    st.prev_in = s->prev_in;
    st.prev_out = s->prev_out;
    kernel.front(st, lin + HISTORY, input, count);
    mnru::detail::index_state = st.index;
    sos_memory[0] = st.sos_m0;
    sos_memory[1] = st.sos_m1;
    s->prev_in = st.prev_in;
    s->prev_out = st.prev_out;

    double* noise = s->noise;
    kernel.fir(mnru::P50_FIR.data(), mnru::P50_TAPS, lin, noise, count);
    for (int k = 0; k < mnru::P50_TAPS; ++k) {
        fir_delay[k] = lin[HISTORY + count - 1 - k];
    }
    const double signal_gain = s->signal_gain;
    for (std::int32_t i = 0; i < count; ++i) {
        output[i] = (signal_gain + noise[i]) * input[i];
    }
}

}  // namespace

double* MNRU_run(std::int8_t op, MNRU_context* record, double* input, double* output,
                 std::int32_t count, std::int32_t seed, std::int8_t mode, double q_db) {
    MNRU_context* s = record;
    if (op == OP_RELEASE) {
        release_all(s);
        return nullptr;
    }
    if (op == OP_INIT && !initialise(s, count, seed, mode, q_db)) {
        return nullptr;
    }
    if (s->noise == nullptr || fir_delay == nullptr || sos_memory == nullptr) {
        return nullptr;  // never initialised, or its initialisation failed
    }
    if (mode == MODE_SIGNAL) {
        for (std::int32_t i = 0; i < count; ++i) {
            output[i] = input[i];
        }
        return s->noise;
    }
    if (count <= 0) {
        return s->noise;
    }
    if (!mnru::detail::ensure_table(s->table_pending, s->gauss_table)) {
        return nullptr;
    }
    process_noise(s, input, output, count);
    return s->noise;
}
