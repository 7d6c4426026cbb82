// The plain processor over a whole input in one block. Its generators are
// process-wide and never reset: called in a fresh process (as with
// test_support::doubles_in_child), it gives seed 0's noise.
#ifndef TALVERNO_TESTS_ORACLE_PLAIN_RUN_H
#define TALVERNO_TESTS_ORACLE_PLAIN_RUN_H

#include <cstdint>
#include <vector>

#include "mnru/rules.h"
#include "tests/oracle/plain_mnru.h"

namespace plain {

// The processor's output for `in`, mode M, N or S, at q dB.
inline std::vector<double> whole_input(std::vector<double> in, char mode, double q) {
    std::vector<double> out(in.size());
    MNRU_context ctx;
    ctx.noise = nullptr;
    ctx.gauss_table = nullptr;
    const std::int8_t value = mode == 'M'   ? mnru::MODE_MODULATED
                              : mode == 'N' ? mnru::MODE_NOISE
                                            : mnru::MODE_SIGNAL;
    plain::MNRU_run(OP_INIT, &ctx, in.data(), out.data(), static_cast<std::int32_t>(in.size()), 0,
                    value, q);
    plain::MNRU_run(OP_RELEASE, &ctx, nullptr, nullptr, 0, 0, 0, 0.0);
    return out;
}

}  // namespace plain

#endif
