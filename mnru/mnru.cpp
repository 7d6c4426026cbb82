// The block entry MNRU_run and everything it keeps process-wide: the stream
// of the active record, the generators that continue from record to record,
// and the kernel choice. Nothing else in the processor holds state of its own.
#include "mnru/mnru.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "mnru/allocation.h"
#include "mnru/kernel_impl.h"
#include "mnru/noise.h"
#include "mnru/stream.h"
#include "mnru/test_seams.h"

namespace mnru {

namespace {

// The process-wide generators: they start with the process and are never reset.
uniform_generator process_uniform;
// The index generator's state. It always holds an integer below 2^24, which
// single precision holds exactly, so 253 s + 1 modulo 2^24 is computed in
// integers: the same value the double-precision form gives.
std::uint32_t index_state = INDEX_START;

// The kernel of MNRU_run and filter_fir. Atomic: filter_fir runs on any
// thread, and the first use on each may make the choice (every thread
// makes the same one).
std::atomic<const detail::kernel_entries*> current{nullptr};

const detail::kernel_entries& choose_default() {
    const detail::kernel_entries& k = detail::entries(best_kernel());
    current.store(&k, std::memory_order_release);
    return k;
}

// Builds the table if table_pending is 1 (clearing the flag); returns false
// when no table is there because its allocation failed.
bool ensure_table(std::uint8_t& table_pending, float*& gauss_table) {
    if (table_pending == 1) {
        gauss_table = static_cast<float*>(zero_alloc(GAUSS_TABLE_SIZE, sizeof(float)));
        if (gauss_table == nullptr) {
            return false;
        }
        table_pending = 0;
        build_gauss_table(gauss_table);
    }
    return gauss_table != nullptr;
}

}  // namespace

const detail::kernel_entries& detail::active() {
    const kernel_entries* k = current.load(std::memory_order_acquire);
    return k != nullptr ? *k : choose_default();
}

bool use_kernel(kernel k) {
    if (!kernel_supported(k)) {
        return false;
    }
    current.store(&detail::entries(k), std::memory_order_release);
    return true;
}

float uniform_draw() {
    return uniform_draw(process_uniform);
}

std::uint32_t index_draw() {
    index_state = (253u * index_state + 1u) & 0xFFFFFFu;
    return index_state >> 8;
}

void build_gauss_table(float* table) {
    build_gauss_table(table, process_uniform);
}

float gauss_noise(std::uint8_t& table_pending, float*& gauss_table) {
    if (!ensure_table(table_pending, gauss_table)) {
        return 0.0f;
    }
    double sum = 0.0;
    for (int j = 0; j < 8; ++j) {
        const std::uint32_t k = index_draw() / 8;
        sum = sum + gauss_table[k];
    }
    return static_cast<float>(sum / 2.0);
}

generator_state current_generator_state() {
    return {process_uniform.state, process_uniform.started, static_cast<float>(index_state)};
}

}  // namespace mnru

namespace {

// The stream of the active record (its filter memories and working
// buffers; one record may be active at a time) and the table it has loaded.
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
    // Neither the generator start nor the kernel matters here: every call
    // takes the process-wide generators' states and kernel choice.
    mnru::stream_init(*active_stream, s->signal_gain, s->noise_gain, false,
                      mnru::seed_start(0), mnru::best_kernel());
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
    st.index_state = mnru::index_state;
    for (std::int32_t at = 0; at < count;) {
        const int n = count - at < mnru::STREAM_CHUNK ? static_cast<int>(count - at)
                                                        : mnru::STREAM_CHUNK;
        mnru::stream_noise_chunk(st, input + at, s->noise + at, output + at, n);
        at += n;
    }
    mnru::index_state = st.index_state;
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
    if (!mnru::ensure_table(s->table_pending, s->gauss_table)) {
        return nullptr;
    }
    process_noise(s, input, output, count);
    return s->noise;
}
