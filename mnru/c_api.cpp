// The C interface over the stream core.
#include <algorithm>
#include <new>

#include "mnru/allocation.h"
#include "mnru/fft_filter.h"
#include "mnru/pipeline.h"
#include "mnru/restart.h"
#include "mnru/rounded.h"
#include "mnru/rules.h"
#include "mnru/shared_table.h"
#include "mnru/status.h"
#include "mnru/stream.h"
#include "mnru/test_seams.h"
#include "talverno/talverno.h"

#ifndef TALVERNO_VERSION_TEXT
#error "TALVERNO_VERSION_TEXT must come from the build"
#endif

// Creates, feeds and destroys streams behind a C handle, and gives tests and benchmarks further
// entry points in namespace mnru. Both public constructors and create_on_kernel go through one
// create function, which turns the mode letter and Q into gains, allocates the handle, initialises
// the core and starts helper threads if asked. The process calls check pointers and leave the work
// to the core, whose counters and tables the internal functions read. A handle is released through
// talverno_destroy.
struct talverno_stream {
    mnru::stream core;
};

namespace {

talverno_stream* fail(int* error, int code) {
    if (error != nullptr) {
        *error = code;
    }
    return nullptr;
}

// The mode value and gains of a mode letter and Q: TALVERNO_OK, _ERR_MODE or _ERR_Q.
int settings_of(double q_db, char mode, std::int8_t& value, double& signal_gain,
                double& noise_gain) {
    // The letter is checked before Q, so when both are bad the caller gets TALVERNO_ERR_MODE. The
    // gains are written only once both have passed.
    if (!mnru::mode_of_letter(mode, value)) {
        return TALVERNO_ERR_MODE;
    }
    // The gain of modes M and N, checked in every mode, as the program does.
    if (!mnru::q_valid(q_db)) {
        return TALVERNO_ERR_Q;
    }
    mnru::mode_gains(value, q_db, signal_gain, noise_gain);
    return TALVERNO_OK;
}

// Checks mode, then Q, then the thread count, before any memory is taken; the first failure
// decides the code. A null return goes with a code in *error, if error is given.
talverno_stream* create(double q_db, char mode, std::uint32_t seed, mnru::kernel k, int threads,
                        int* error) {
    std::int8_t value = 0;
    double signal_gain = 0.0;
    double noise_gain = 0.0;
    const int status = settings_of(q_db, mode, value, signal_gain, noise_gain);
    if (status != TALVERNO_OK) {
        return fail(error, status);
    }
    if (threads < 1 || threads > TALVERNO_MAX_THREADS) {
        return fail(error, TALVERNO_ERR_THREADS);
    }
    // The FFT filter's plan, shared by every stream, is made on its first
    // use: here, where memory that runs out is a status, never in a call of
    // a stream nor on one of its helper threads.
    try {
        (void)mnru::detail::p50_fft_plan();
    } catch (const std::bad_alloc&) {
        return fail(error, TALVERNO_ERR_ALLOC);
    }
    void* memory = mnru::zero_alloc_aligned(sizeof(talverno_stream), alignof(talverno_stream));
    if (memory == nullptr) {
        return fail(error, TALVERNO_ERR_ALLOC);
    }
    auto* st = new (memory) talverno_stream;
    mnru::stream_init(st->core, signal_gain, noise_gain, value == mnru::MODE_SIGNAL,
                      mnru::seed_start(seed), k);
    // Mode S has no noise to compute: its calls are copies, on any thread.
    if (threads > 1 && value != mnru::MODE_SIGNAL) {
        int code = TALVERNO_OK;
        // Started last, because the pipeline is given the initialised core. If it fails,
        // core.threads is null, and talverno_destroy undoes the rest just as for a stream without
        // helpers.
        st->core.threads = mnru::pipeline_start(st->core, threads, &code);
        if (st->core.threads == nullptr) {
            talverno_destroy(st);
            return fail(error, code);
        }
    }
    if (error != nullptr) {
        *error = TALVERNO_OK;
    }
    return st;
}

}  // namespace

// create checks the thread count against the public limit alone, so the core's own limit has to be
// the same number.
static_assert(TALVERNO_MAX_THREADS == mnru::MAX_THREADS);

extern "C" {

talverno_stream* talverno_create(double q_db, char mode, uint32_t seed, int* error) {
    return create(q_db, mode, seed, mnru::best_kernel(), 1, error);
}

talverno_stream* talverno_create_threaded(double q_db, char mode, uint32_t seed, int threads,
                                          int* error) {
    return create(q_db, mode, seed, mnru::best_kernel(), threads, error);
}

int talverno_process_s16(talverno_stream* st, const int16_t* in, int16_t* out, size_t count) {
    // Null buffers are accepted with a count of 0, but the handle is required even then.
    if (st == nullptr || (count != 0 && (in == nullptr || out == nullptr))) {
        return TALVERNO_ERR_NULL;
    }
    mnru::stream_process_s16(st->core, in, out, count);
    return TALVERNO_OK;
}

int talverno_process_f64(talverno_stream* st, const double* in, double* out, size_t count) {
    if (st == nullptr || (count != 0 && (in == nullptr || out == nullptr))) {
        return TALVERNO_ERR_NULL;
    }
    mnru::stream_process_f64(st->core, in, out, count);
    return TALVERNO_OK;
}

uint64_t talverno_nonfinite_count(const talverno_stream* st) {
    return st->core.nonfinite;
}

void talverno_destroy(talverno_stream* st) {
    if (st != nullptr) {
        // The order matters: the helpers stop before the state they work on is freed, and the
        // block goes last because the core lives inside it. The object was made by placement new,
        // so its destructor is called by hand instead of using delete.
        mnru::pipeline_stop(st->core.threads);
        mnru::stream_free_seams(st->core);
        st->~talverno_stream();
        mnru::aligned_free(st);
    }
}

const char* talverno_strerror(int error) {
    const char* text = mnru::status_text(error);
    return text != nullptr ? text : "unknown error code";
}

const char* talverno_version(void) {
    return TALVERNO_VERSION_TEXT;
}

}  // extern "C"

// Internal: a stream on a chosen kernel, for the tests and benchmarks.
namespace mnru {

talverno_stream* create_on_kernel(double q_db, char mode, std::uint32_t seed, kernel k, int* error,
                                  int threads) {
    return create(q_db, mode, seed, k, threads, error);
}

stream* core_of(talverno_stream* st) {
    return &st->core;
}

// Reuses the handle and its memory with new settings. They are checked before the core is touched,
// so a refused restart leaves the stream as it was.
int restart_stream(talverno_stream* st, double q_db, char mode, std::uint32_t seed) {
    std::int8_t value = 0;
    double signal_gain = 0.0;
    double noise_gain = 0.0;
    const int status = settings_of(q_db, mode, value, signal_gain, noise_gain);
    if (status != TALVERNO_OK) {
        return status;
    }
    // A stream with helper threads cannot be restarted. One created in mode S can, whatever thread
    // count it was given, since create starts no pipeline for that mode.
    if (st->core.threads != nullptr) {
        return TALVERNO_ERR_THREADS;
    }
    stream_restart(st->core, signal_gain, noise_gain, value == MODE_SIGNAL, seed_start(seed));
    return TALVERNO_OK;
}

void copy_gauss_table(talverno_stream* st, float* table) {
    // Must come before the copy, which reads GAUSS_TABLE_SIZE floats from the core's table; the
    // caller's array needs room for as many.
    stream_ensure_table(st->core);
    std::copy(st->core.gauss_table, st->core.gauss_table + GAUSS_TABLE_SIZE, table);
}

void give_gauss_table(talverno_stream* st, const float* table) {
    stream_load_table(st->core, table);
}

std::uint64_t process_rounded(talverno_stream* st, const double* in, double* out,
                              std::size_t count) {
    // The core's count runs over the stream's whole life, so the difference is what this call
    // added: 7 before and 10 after returns 3.
    const std::uint64_t before = stream_saturated(st->core);
    stream_process_rounded(st->core, in, out, count);
    return stream_saturated(st->core) - before;
}

void process_finite_f64(talverno_stream* st, const double* in, double* out, std::size_t count) {
    stream_process_finite_f64(st->core, in, out, count);
}

float_counts process_rounded_f32(talverno_stream* st, const double* in, double* out,
                                 std::size_t count) {
    // Both running counts are read before processing, so that the result holds this call's share
    // alone.
    const std::uint64_t clipped = st->core.float_clipped;
    const std::uint64_t nonfinite = st->core.float_nonfinite;
    stream_process_f32_rounded(st->core, in, out, count);
    return {st->core.float_clipped - clipped, st->core.float_nonfinite - nonfinite};
}

}  // namespace mnru
