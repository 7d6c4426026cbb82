// The modulated-noise processor through MNRU_run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mnru/allocation.h"
#include "mnru/mnru.h"
#include "mnru/noise.h"
#include "mnru/test_seams.h"
#include "tests/support.h"

namespace {

// Widens the 16-bit integers of random_samples to double. The conversion is exact, so the bitwise
// comparisons below start from unrounded values.
std::vector<double> signal(std::size_t n, std::uint32_t seed) {
    std::vector<double> v;
    for (std::int16_t s : test_support::random_samples(n, seed)) {
        v.push_back(s);
    }
    return v;
}

// Runs a whole stream cut into the given block lengths; returns the outputs
// followed by the DC-removed inputs.
struct stream_result {
    std::vector<double> output;
    std::vector<double> input_after;
};

// The block list is cycled until the stream is used up. Its first entry must be its longest,
// because MNRU_run refuses a block longer than the one given with OP_INIT. x is taken by value
// since MNRU_run overwrites its input with the DC-removed samples; the caller's vector stays as it
// was.
stream_result run_stream(std::vector<double> x, const std::vector<int>& blocks, std::int8_t mode,
                         double q) {
    MNRU_context state;
    // OP_INIT frees buffers that the record already holds, so a record on the stack needs null
    // pointers before its first call.
    state.noise = nullptr;
    state.gauss_table = nullptr;
    stream_result r;
    r.output.assign(x.size(), 0.0);
    std::size_t at = 0;
    // OP_INIT also processes the block it is given, so the first block is not sent a second time
    // with OP_PROCESS.
    std::int8_t op = OP_INIT;
    for (std::size_t b = 0; at < x.size(); ++b) {
        // The last block is cut to what remains. With 5000 samples and {300, 299, 7, 64}, seven
        // rounds of 670 leave 310, so the final calls take 300 and then 10.
        const int n = std::min<int>(blocks[b % blocks.size()], static_cast<int>(x.size() - at));
        EXPECT_NE(MNRU_run(op, &state, &x[at], &r.output[at], n, 314159265, mode, q), nullptr);
        op = OP_PROCESS;
        at += static_cast<std::size_t>(n);
    }
    MNRU_run(OP_RELEASE, &state, nullptr, nullptr, 0, 0, 0, 0.0);
    r.input_after = x;
    return r;
}

// Everything in this file that draws noise runs in a child process, so the
// test process's generators start fresh for each comparison.
template <typename F>
stream_result in_fresh_process(F f) {
    stream_result result;
    const test_support::temp_dir dir;
    const std::string path = dir.path("stream.bin");
    // The child works on its own copy of memory, so its vectors cannot come back through captured
    // references. They travel as raw doubles in a file, all outputs first and then all inputs.
    const auto r = test_support::run_in_child([&] {
        const stream_result s = f();
        std::string bytes(reinterpret_cast<const char*>(s.output.data()), s.output.size() * 8);
        bytes.append(reinterpret_cast<const char*>(s.input_after.data()), s.input_after.size() * 8);
        test_support::write_file(path, bytes);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    const std::string bytes = test_support::read_file(path);
    // Each sample takes 16 bytes, 8 for the output and 8 for the input after the run: 80000 bytes
    // give n = 5000, with the inputs starting at byte 40000.
    const std::size_t n = bytes.size() / 16;
    result.output.resize(n);
    result.input_after.resize(n);
    std::memcpy(result.output.data(), bytes.data(), n * 8);
    std::memcpy(result.input_after.data(), bytes.data() + n * 8, n * 8);
    return result;
}

// Stricter than comparing with ==, since 0.0 and -0.0 count as different. The size test comes
// first so that memcmp cannot read past the shorter vector.
bool bit_equal(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 8) == 0;
}

TEST(Processor, BlockPartitionDoesNotChangeTheResult) {
    const std::vector<double> x = signal(5000, 21);
    for (std::int8_t mode : {MODE_MODULATED, MODE_NOISE}) {
        const auto whole = in_fresh_process([&] { return run_stream(x, {256}, mode, 10.0); });
        // Two empty results would pass bit_equal, so the reference run must have its full length
        // before anything is compared with it.
        ASSERT_EQ(whole.output.size(), x.size());
        for (const std::vector<int>& parts :
             {std::vector<int>{5000}, {256, 1, 17, 256, 100}, {1}, {300, 299, 7, 64}}) {
            const auto cut = in_fresh_process([&] { return run_stream(x, parts, mode, 10.0); });
            EXPECT_TRUE(bit_equal(whole.output, cut.output)) << "first block " << parts[0];
            EXPECT_TRUE(bit_equal(whole.input_after, cut.input_after));
        }
    }
}

TEST(Processor, GainsPerMode) {
    // One setting and the gains that OP_INIT must derive from it. The noise gain falls by a factor
    // of ten for each 20 dB of q, so 40 dB gives 3.0287 / 100 = 0.030287. Mode 5 is none of the
    // named modes and must get zero for both gains.
    struct gain_case {
        std::int8_t mode;
        double q;
        double signal_gain;
        double noise_gain;
    };
    // The noise gain is 3.0287 at 0 dB and ten times that at -20 dB.
    for (const gain_case& c :
         {gain_case{MODE_MODULATED, 0.0, 1.0, 3.0287}, gain_case{MODE_NOISE, -20.0, 0.0, 30.287},
          gain_case{MODE_MODULATED, 40.0, 1.0, 0.030287}, gain_case{MODE_SIGNAL, 0.0, 1.0, 0.0},
          gain_case{5, 0.0, 0.0, 0.0}}) {
        const auto r = test_support::run_in_child([&] {
            MNRU_context s;
            s.noise = nullptr;
            s.gauss_table = nullptr;
            std::vector<double> in(8, 100.0), out(8, 0.0);
            MNRU_run(OP_INIT, &s, in.data(), out.data(), 8, 77, c.mode, c.q);
            std::printf("signal gain %.17g, noise gain %.17g, seed %d, table pending %d",
                        s.signal_gain, s.noise_gain, s.seed, s.table_pending);
            // The signal gain must match exactly. The noise tolerance is relative: about 1.2e-15
            // at 3.0287, which is two steps of a double, and zero when the expected gain is 0, so
            // that case must match exactly too. table_pending stays 1 only in MODE_SIGNAL, where
            // no noise is drawn and the table is never needed.
            const bool ok = s.signal_gain == c.signal_gain &&
                            std::fabs(s.noise_gain - c.noise_gain) <= 4e-16 * c.noise_gain &&
                            s.seed == 77 && s.table_pending == (c.mode == MODE_SIGNAL ? 1 : 0);
            MNRU_run(OP_RELEASE, &s, nullptr, nullptr, 0, 0, 0, 0.0);
            return ok ? 0 : 1;
        });
        EXPECT_EQ(r.status, 0) << "mode " << int(c.mode) << ", Q " << c.q << ": " << r.out;
    }
}

TEST(Processor, ModeSCopiesAndLeavesTheGeneratorsAlone) {
    const auto r = test_support::run_in_child([] {
        // Taken before any sample is made, so signal() must leave these generators alone as well.
        const mnru::generator_state before = mnru::current_generator_state();
        std::vector<double> x = signal(1000, 3);
        const std::vector<double> copy = x;
        std::vector<double> out(x.size(), 0.0);
        MNRU_context s;
        s.noise = nullptr;
        s.gauss_table = nullptr;
        MNRU_run(OP_INIT, &s, x.data(), out.data(), 256, 1, MODE_SIGNAL, 10.0);
        // Continues where the first block ended. Together the calls cover 256 + 200 = 456 of the
        // 1000 samples, which is why only 456 outputs are compared below.
        MNRU_run(OP_PROCESS, &s, x.data() + 256, out.data() + 256, 200, 1, MODE_SIGNAL, 10.0);
        // Read before OP_RELEASE, which sets the pointer to null and would hide a table that had
        // been built.
        const bool untouched_table = s.gauss_table == nullptr;
        MNRU_run(OP_RELEASE, &s, nullptr, nullptr, 0, 0, 0, 0.0);
        const mnru::generator_state after = mnru::current_generator_state();
        const bool same_gen = before.uniform_state == after.uniform_state &&
                              before.started == after.started &&
                              before.index_state == after.index_state;
        // The input is compared over its whole length: in this mode it must not be replaced by
        // DC-removed samples.
        const bool copied = std::memcmp(out.data(), copy.data(), 456 * 8) == 0 &&
                            std::memcmp(x.data(), copy.data(), x.size() * 8) == 0;
        std::printf("generators %s, values %s, table %s", same_gen ? "unmoved" : "moved",
                    copied ? "copied" : "changed", untouched_table ? "not built" : "built");
        return same_gen && copied && untouched_table ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Processor, NoiseOnSilenceIsSilent) {
    const std::vector<double> zeros(3000, 0.0);
    const auto r = in_fresh_process([&] { return run_stream(zeros, {256}, MODE_NOISE, -10.0); });
    // The noise is scaled by the signal, so zero input gives zero output even with the larger
    // noise gain at -10 dB. Comparing by value also accepts -0.0, which a negative noise value
    // times zero would give.
    for (double v : r.output) {
        ASSERT_EQ(v, 0.0);
    }
}

TEST(Processor, DcRemovalOfAConstant) {
    const std::vector<double> c(600, 1000.0);
    const auto r = in_fresh_process([&] { return run_stream(c, {256}, MODE_MODULATED, 400.0); });
    // The DC removal computes y[i] = x[i] - x[i-1] + 0.985 * y[i-1] from a zero state. A constant
    // 1000 therefore gives 1000 first, and then, as the differences are zero, 985, 970.225 and so
    // on.
    double expect = 1000.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        ASSERT_EQ(r.input_after[i], expect) << i;
        ASSERT_EQ(r.output[i], expect) << i;  // Q = 400 dB: the noise term vanishes
        expect = 0.0 - 0.0 + 0.985 * expect;  // same rounding as the recursion
    }
}

TEST(Processor, HugeQStillLeavesTracesAt200dB) {
    const std::vector<double> x = signal(2000, 8);
    const auto r = in_fresh_process([&] { return run_stream(x, {256}, MODE_MODULATED, 200.0); });
    // At 200 dB the noise gain is about 3e-10, far above the relative rounding of a double (about
    // 1e-16), so the noise must still show. Single samples may happen to be equal, so one
    // difference is enough.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        differ += r.output[i] != r.input_after[i] ? 1 : 0;
    }
    EXPECT_GT(differ, 0u);
}

TEST(Processor, ReleaseIsHarmlessAndInitStartsAfresh) {
    const auto r = test_support::run_in_child([] {
        MNRU_context s;
        s.noise = nullptr;
        s.gauss_table = nullptr;
        int fails = 0;
        // Checks inside the child reach the parent only through printed text and the exit status.
        // A failed check is counted rather than ending the run, so the later ones are still
        // reported.
        auto expect = [&fails](bool ok, const char* what) {
            if (!ok) {
                std::printf("%s; ", what);
                ++fails;
            }
        };
        expect(MNRU_run(OP_RELEASE, &s, nullptr, nullptr, 0, 0, 0, 0.0) == nullptr,
               "release of a fresh record returned a buffer");
        std::vector<double> in(256, 5.0), out(256);
        expect(MNRU_run(OP_INIT, &s, in.data(), out.data(), 256, 1, MODE_MODULATED, 10.0) != nullptr,
               "first init failed");
        // A second OP_INIT frees the first buffers (LeakSanitizer would notice).
        expect(MNRU_run(OP_INIT, &s, in.data(), out.data(), 128, 1, MODE_NOISE, 10.0) != nullptr,
               "second init failed");
        expect(s.signal_gain == 0.0, "second init kept the first mode's gain");
        // A block longer than the first is refused, and nothing is written.
        std::vector<double> long_in(129, 7.0), long_out(129, -1.0);
        // The second OP_INIT was given 128 samples, so the limit is now 128 and no longer the 256
        // of the first.
        expect(MNRU_run(OP_PROCESS, &s, long_in.data(), long_out.data(), 129, 1, MODE_NOISE,
                        10.0) == nullptr,
               "a block longer than the first was processed");
        // Processing would write to both arrays, so both are compared with their fill values.
        expect(long_in == std::vector<double>(129, 7.0) && long_out == std::vector<double>(129, -1.0),
               "a refused block was written");
        // A refusal must leave the record usable: the same record still takes a block of exactly
        // 128.
        expect(MNRU_run(OP_PROCESS, &s, long_in.data(), long_out.data(), 128, 1, MODE_NOISE,
                        10.0) != nullptr,
               "a block as long as the first was refused");
        MNRU_run(OP_RELEASE, &s, nullptr, nullptr, 0, 0, 0, 0.0);
        // The null pointers are what make the second release and the refused OP_PROCESS below
        // possible.
        expect(s.noise == nullptr && s.gauss_table == nullptr, "release left buffers");
        expect(MNRU_run(OP_RELEASE, &s, nullptr, nullptr, 0, 0, 0, 0.0) == nullptr,
               "second release returned a buffer");
        // A record whose initialisation never happened is not processed.
        expect(MNRU_run(OP_PROCESS, &s, in.data(), out.data(), 10, 1, MODE_MODULATED, 10.0) ==
                   nullptr,
               "a released record was processed");
        return fails;
    });
    EXPECT_EQ(r.status, 0) << r.out;
}

// Fails the n-th allocation (counting from 1) and every one after it.
int allocations_left = 0;
// The count is tested before it is lowered. Starting from 1, the first call succeeds and leaves 0;
// the second sees 0 and fails, and the negative values after it keep every later call failing.
void* failing_calloc(std::size_t n, std::size_t size) {
    return allocations_left-- > 0 ? std::calloc(n, size) : nullptr;
}

TEST(Processor, AllocationFailuresReturnEmpty) {
    // Allocations: noise, the stream's buffers, then the table.
    for (int succeed = 0; succeed <= 2; ++succeed) {
        const auto r = test_support::run_in_child([succeed] {
            MNRU_context s;
            s.noise = nullptr;
            s.gauss_table = nullptr;
            allocations_left = succeed;
            mnru::set_calloc_function(failing_calloc);
            std::vector<double> in(64, 5.0), out(64, 0.0);
            const double* result =
                MNRU_run(OP_INIT, &s, in.data(), out.data(), 64, 1, MODE_MODULATED, 10.0);
            int fails = result != nullptr;
            // With 0 or 1 successes the noise or stream buffers are missing and no sample may be
            // written. With 2 it is the table that fails; only the null result is required then,
            // and the output is not checked.
            if (succeed < 2) {
                // Not processed: the output stays as the caller left it.
                for (double v : out) {
                    fails += v != 0.0;
                }
            }
            mnru::set_calloc_function(nullptr);
            // Initialisation stopped part-way, so the release has to cope with a record that holds
            // only some of its buffers.
            MNRU_run(OP_RELEASE, &s, nullptr, nullptr, 0, 0, 0, 0.0);
            // fails also counts a non-null result, which is taken off here to leave the number of
            // changed outputs.
            std::printf("result %s, %d output values changed", result ? "a buffer" : "null",
                        fails - (result != nullptr));
            return fails;
        });
        EXPECT_EQ(r.status, 0) << succeed << " allocations succeed: " << r.out;
    }
}

}  // namespace

namespace {

// Incremented only in the child's copy of memory, so it is 0 again at the start of each mode's
// run.
int allocations = 0;
void* counting_calloc(std::size_t n, std::size_t size) {
    ++allocations;
    return std::calloc(n, size);
}

TEST(Processor, AllocatesOnlyDuringTheFirstCall) {
    for (std::int8_t mode : {MODE_MODULATED, MODE_SIGNAL}) {
        const auto r = test_support::run_in_child([mode] {
            mnru::set_calloc_function(counting_calloc);
            MNRU_context s;
            s.noise = nullptr;
            s.gauss_table = nullptr;
            std::vector<double> in(256, 100.0), out(256);
            MNRU_run(OP_INIT, &s, in.data(), out.data(), 256, 1, mode, 10.0);
            const int after_first = allocations;
            for (int b = 0; b < 200; ++b) {
                // The lengths run from 256 down to 250 and never exceed the first block, so none
                // of these calls is refused for its length.
                MNRU_run(OP_PROCESS, &s, in.data(), out.data(), 256 - b % 7, 1, mode, 10.0);
            }
            const int later = allocations - after_first;
            MNRU_run(OP_RELEASE, &s, nullptr, nullptr, 0, 0, 0, 0.0);
            // Record buffer, stream buffers, and the table only when noise is drawn.
            const int expected_first = mode == MODE_SIGNAL ? 2 : 3;
            std::printf("%d allocations in the first call, %d later", after_first, later);
            return after_first == expected_first && later == 0 ? 0 : 1;
        });
        EXPECT_EQ(r.status, 0) << "mode " << int(mode) << ": " << r.out;
    }
}

}  // namespace
