// The plain build's stream interface (talverno.h) over the oracle: the
// oracle's generators are process-wide and never reset, so a process gets
// one stream, with seed 0; anything else is refused with its own code.
#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

#include "mnru/mnru.h"
#include "mnru/rounded.h"
#include "mnru/rules.h"
#include "mnru/samples.h"
#include "mnru/status.h"
#include "talverno/talverno.h"
#include "talverno/talverno.hpp"
#include "tests/oracle/plain_mnru.h"

namespace {

// Serves the talverno_* C functions and three mnru:: functions by cutting each call into blocks
// for plain::MNRU_run. A stream is created once per process, fed through process(), then
// destroyed. Its first non-empty call issues OP_INIT, later blocks use OP_PROCESS, and destroy
// issues OP_RELEASE. Both C processing calls go through process(), and the mnru:: functions call
// talverno_process_f64 and turn its error codes into exceptions.
constexpr int PLAIN_ERR_UNSUPPORTED = -100;
constexpr std::size_t PLAIN_BLOCK = 256;

// Set by a successful create and not cleared by destroy, so a second create is refused even after
// the first stream is gone.
bool stream_made = false;  // the oracle's one stream per process

}  // namespace

struct talverno_stream {
    MNRU_context record{};
    std::int8_t mode = 0;
    double q_db = 0.0;
    std::int32_t capacity = 0;  // the count given at OP_INIT: later calls stay within it
    std::vector<double> in;
    std::vector<double> out;
    std::uint64_t nonfinite = 0;  // input values not finite, taken as 0
};

namespace {

// Capacity 0 means OP_INIT has not been issued. The first non-empty call fixes the block size for
// the stream's life: a first call of 100 values sets it to 100, and a later call of 1000 then runs
// as ten blocks. A count of 0 leaves the stream as it was.
int process(talverno_stream* st, const double* in, double* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        std::int8_t op = OP_PROCESS;
        std::size_t n = 0;
        if (st->capacity == 0) {
            // Capacity is 0 only before the first block, when done is still 0, so count is all
            // that remains.
            n = std::min(count, PLAIN_BLOCK);
            st->capacity = static_cast<std::int32_t>(n);
            op = OP_INIT;
        } else {
            n = std::min(count - done, static_cast<std::size_t>(st->capacity));
        }
        // The processor takes a mutable input, so it works on a copy. Together with the separate
        // output buffer this lets in and out be the same array, as talverno_process_s16 passes
        // them.
        st->in.assign(in + done, in + done + n);
        for (double& v : st->in) {
            if (!std::isfinite(v)) {
                v = 0.0;
                ++st->nonfinite;
            }
        }
        st->out.assign(n, 0.0);
        if (plain::MNRU_run(op, &st->record, st->in.data(), st->out.data(),
                            static_cast<std::int32_t>(n), 314159265, st->mode,
                            st->q_db) == nullptr) {
            return TALVERNO_ERR_ALLOC;
        }
        for (std::size_t i = 0; i < n; ++i) {
            out[done + i] = st->out[i];
        }
        done += n;
    }
    return TALVERNO_OK;
}

// Rounds halves away from zero by adding 0.5 with the sign of v and truncating: 2.5 becomes 3,
// -2.5 becomes -3. Clamping comes before the cast so that the int conversion stays in range;
// 32767.5 gives 32768.0, then 32767. NaN fails v == v and gives 0.
std::int16_t rounded(double v) {
    double r = v + std::copysign(0.5, v);
    r = r < 32767.0 ? r : 32767.0;
    r = r > -32768.0 ? r : -32768.0;
    return static_cast<std::int16_t>(v == v ? static_cast<int>(r) : 0);
}

}  // namespace

extern "C" {

talverno_stream* talverno_create(double q_db, char mode, uint32_t seed, int* error) {
    auto fail = [error](int code) -> talverno_stream* {
        if (error != nullptr) {
            *error = code;
        }
        return nullptr;
    };
    std::int8_t value = 0;
    if (!mnru::mode_of_letter(mode, value)) {
        return fail(TALVERNO_ERR_MODE);
    }
    if (!mnru::q_valid(q_db)) {
        return fail(TALVERNO_ERR_Q);
    }
    if (seed != 0 || stream_made) {
        return fail(PLAIN_ERR_UNSUPPORTED);
    }
    auto* st = new (std::nothrow) talverno_stream;
    if (st == nullptr) {
        return fail(TALVERNO_ERR_ALLOC);
    }
    // Set only once the allocation has succeeded, so a refused or failed create does not use up
    // the process's one stream.
    stream_made = true;
    st->mode = value;
    st->q_db = q_db;
    if (error != nullptr) {
        *error = TALVERNO_OK;
    }
    return st;
}

// The oracle runs on the caller's thread alone; any valid count gives its output.
talverno_stream* talverno_create_threaded(double q_db, char mode, uint32_t seed, int threads,
                                          int* error) {
    if (threads < 1 || threads > TALVERNO_MAX_THREADS) {
        if (error != nullptr) {
            *error = TALVERNO_ERR_THREADS;
        }
        return nullptr;
    }
    return talverno_create(q_db, mode, seed, error);
}

int talverno_process_f64(talverno_stream* st, const double* in, double* out, size_t count) {
    if (st == nullptr || (count != 0 && (in == nullptr || out == nullptr))) {
        return TALVERNO_ERR_NULL;
    }
    return process(st, in, out, count);
}

int talverno_process_s16(talverno_stream* st, const int16_t* in, int16_t* out, size_t count) {
    if (st == nullptr || (count != 0 && (in == nullptr || out == nullptr))) {
        return TALVERNO_ERR_NULL;
    }
    std::vector<double> values(in, in + count);
    const int status = process(st, values.data(), values.data(), count);
    // On failure out is left untouched, since the results are still in values.
    for (std::size_t i = 0; i < count && status == TALVERNO_OK; ++i) {
        out[i] = rounded(values[i]);
    }
    return status;
}

uint64_t talverno_nonfinite_count(const talverno_stream* st) {
    return st->nonfinite;
}

void talverno_destroy(talverno_stream* st) {
    if (st != nullptr) {
        // A stream that never processed a value had no OP_INIT, so there is nothing to release.
        if (st->capacity != 0) {
            plain::MNRU_run(OP_RELEASE, &st->record, nullptr, nullptr, 0, 0, 0, 0.0);
        }
        delete st;
    }
}


const char* talverno_strerror(int error) {
    if (error == PLAIN_ERR_UNSUPPORTED) {
        return "the plain build runs one stream per process, with seed 0";
    }
    const char* text = mnru::status_text(error);
    return text != nullptr ? text : "unknown error code";
}

const char* talverno_version(void) {
    return TALVERNO_VERSION_TEXT " (plain)";
}

}  // extern "C"

// The plain processor has no rounded path of its own: its values, rounded.
namespace mnru {

std::uint64_t process_rounded(talverno_stream* st, const double* in, double* out,
                              std::size_t count) {
    std::uint64_t saturated = 0;
    if (const int status = talverno_process_f64(st, in, out, count); status != TALVERNO_OK) {
        throw talverno::Error(status);
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Must precede the next line, which overwrites the value being tested.
        saturated += saturates(out[i]) ? 1 : 0;
        out[i] = to_sample(out[i]);
    }
    return saturated;
}

void process_finite_f64(talverno_stream* st, const double* in, double* out, std::size_t count) {
    if (const int status = talverno_process_f64(st, in, out, count); status != TALVERNO_OK) {
        throw talverno::Error(status);
    }
}

float_counts process_rounded_f32(talverno_stream* st, const double* in, double* out,
                                 std::size_t count) {
    float_counts counts;
    if (const int status = talverno_process_f64(st, in, out, count); status != TALVERNO_OK) {
        throw talverno::Error(status);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const double v = out[i];
        // Infinity minus itself is NaN, as is NaN minus itself, so both fail the comparison. An
        // infinity therefore counts as nonfinite and not as clipped.
        const bool finite = v - v == 0.0;
        counts.nonfinite += finite ? 0 : 1;
        counts.clipped += finite && (v > 32768.0 || v < -32768.0) ? 1 : 0;
        // Rounds to float precision at a full scale of 1.0, then scales back. Values beyond full
        // scale are counted but not limited: 40000 becomes 1.220703125 and returns as 40000.
        out[i] = static_cast<double>(static_cast<float>(v / 32768.0)) * 32768.0;
    }
    return counts;
}

}  // namespace mnru
