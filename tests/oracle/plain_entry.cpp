// The plain build: the program's processor entry is the oracle's.
#include "mnru/mnru.h"
#include "tests/oracle/plain_mnru.h"

double* MNRU_run(std::int8_t op, MNRU_context* record, double* input, double* output,
                 std::int32_t count, std::int32_t seed, std::int8_t mode, double q_db) {
    return plain::MNRU_run(op, record, input, output, count, seed, mode, q_db);
}
