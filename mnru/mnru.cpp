#include "mnru/mnru.h"

#include <cmath>
#include <cstdlib>

#include "mnru/allocation.h"
#include "mnru/noise_state.h"
#include "mnru/stream.h"

namespace {

// MNRU_run's process-wide state: the stream of the active record (its
// filter memories and working buffers; one record may be active at a time)
// and the table it has loaded. The generators are the process-wide ones of
// noise.h, so a later record continues their sequences.
mnru::stream* active_stream = nullptr;
std::int32_t active_capacity = 0;  // values in the record's noise buffer
const float* loaded_table = nullptr;

template <typename T>
void release(T*& p) {
    std::free(p);
    p = nullptr;
}

void release_all(MNRU_context* s) {
    loaded_table = nullptr;
    release(s->gauss_table);
    release(s->noise);
    mnru::aligned_free(active_stream);
    active_stream = nullptr;
    active_capacity = 0;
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
    if (!allocate(s->noise, n)) {
        return false;
    }
    active_capacity = static_cast<std::int32_t>(n);
    s->seed = seed;
    mnru::mode_gains(mode, q_db, s->signal_gain, s->noise_gain);
    s->table_pending = 1;
    s->prev_out = 0.0;
    s->prev_in = 0.0;
    active_stream = static_cast<mnru::stream*>(
        mnru::zero_alloc_aligned(sizeof(mnru::stream), alignof(mnru::stream)));
    if (active_stream == nullptr) {
        return false;
    }
    // The generator start does not matter: every call takes the
    // process-wide generators' states.
    mnru::stream_init(*active_stream, s->signal_gain, s->noise_gain, false,
                      mnru::seed_start(0), mnru::active_kernel());
    return true;
}

// The noise path for one block of count >= 1 values.
void process_noise(MNRU_context* s, double* input, double* output, std::int32_t count) {
    mnru::stream& st = *active_stream;
    if (s->gauss_table != loaded_table) {
        mnru::stream_load_table(st, s->gauss_table);
        loaded_table = s->gauss_table;
    }
    st.kernel = &mnru::detail::active();
    st.signal_gain = s->signal_gain;
    st.noise_gain = s->noise_gain;
    st.prev_in = s->prev_in;
    st.prev_out = s->prev_out;
    st.index_state = mnru::detail::index_state;
    for (std::int32_t at = 0; at < count;) {
        const int n = count - at < mnru::STREAM_CHUNK ? static_cast<int>(count - at)
                                                        : mnru::STREAM_CHUNK;
        mnru::stream_noise_chunk(st, input + at, s->noise + at, output + at, n);
        at += n;
    }
    mnru::detail::index_state = st.index_state;
    s->prev_in = st.prev_in;
    s->prev_out = st.prev_out;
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
    if (s->noise == nullptr || active_stream == nullptr) {
        return nullptr;  // never initialised, or its initialisation failed
    }
    if (count > active_capacity) {
        return nullptr;  // longer than the record's buffer: not processed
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
