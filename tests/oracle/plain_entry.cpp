// The plain build: the program's processor entry is the oracle's, and its
// conversions are plain loops, whatever kernel the caller names (the plain
// build has one, reported as the portable one).
#include "mnru/convert.h"
#include "mnru/mnru.h"
#include "mnru/stream.h"
#include "tests/oracle/plain_mnru.h"

double* MNRU_run(std::int8_t op, MNRU_context* record, double* input, double* output,
                 std::int32_t count, std::int32_t seed, std::int8_t mode, double q_db) {
    return plain::MNRU_run(op, record, input, output, count, seed, mode, q_db);
}

mnru::kernel mnru::best_kernel() {
    return kernel::portable;
}

void mnru::samples_to_values(kernel, const std::int16_t* in, double* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = in[i];
    }
}

void mnru::values_to_samples(kernel, const double* in, std::int16_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = mnru::to_sample(in[i]);
    }
}
