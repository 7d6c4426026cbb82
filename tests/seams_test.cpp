// The section's recursion in pieces with checked seams (seams.h), on every kernel:
// the values and states are the serial chain's bit for bit whether the seams match at
// the boundary, late or never, and a stream computing its noise in windows gives the
// samples of one that does not, for any cut of its calls and any mix of outputs.
#include "mnru/seams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mnru/coefficients.h"
#include "mnru/kernel.h"
#include "mnru/kernel_impl.h"
#include "mnru/pipeline.h"
#include "mnru/rounded.h"
#include "mnru/stream.h"
#include "mnru/test_seams.h"
#include "talverno/talverno.h"
#include "tests/support.h"

namespace {

using mnru::detail::front_state;
using mnru::detail::seam_layout;
using mnru::detail::SEAM_PIECES;
using mnru::detail::seam_report;

// Compares bit patterns, so 0.0 against -0.0 counts as a difference and two NaNs with the same
// bits do not. `first` is written only when a value differs; a mismatch in length alone returns
// false and leaves it as the caller set it. b has to be at least as long as a, because the lengths
// are compared last.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b, std::size_t& first) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) {
            first = i;
            return false;
        }
    }
    return a.size() == b.size();
}

bool same_state(const front_state& a, const front_state& b) {
    return mnru::detail::section_chain::same(a, b);
}

class Seams : public ::testing::TestWithParam<mnru::kernel> {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp also keeps the test body from running, so no body creates a stream
        // on a kernel the machine lacks.
        if (!mnru::kernel_supported(GetParam())) {
            GTEST_SKIP() << mnru::kernel_name(GetParam()) << " is not supported here";
        }
    }
};

// A stream's section chain at its start, with its table built.
struct chain_fixture {
    talverno_stream* st;
    mnru::detail::section_chain chain;

    // Takes the kernel, table, noise index and gain from a real stream, so that the chain starts
    // where that stream would. The filter memories are not set here and keep the values a new
    // chain has. The stream stays open until the destructor, as long as the chain that was built
    // from it.
    chain_fixture(double q, std::uint32_t seed, mnru::kernel k) {
        st = mnru::create_on_kernel(q, 'M', seed, k, nullptr);
        mnru::stream& s = *mnru::core_of(st);
        // Has to come before the table is read from the stream below.
        mnru::stream_ensure_table(s);
        chain.kernel = s.kernel;
        chain.base.table = s.gauss_fixed;
        chain.base.index = s.index_state;
        chain.base.noise_gain = s.noise_gain;
        chain.base.sos = mnru::HP115_SOS.data();
    }
    ~chain_fixture() { talverno_destroy(st); }
};

// Layouts whose seams match at the boundary (a long warm-up), late (a short one) or
// never (no warm-up and pieces far shorter than the chain takes to fall into step).
struct layout_case {
    const char* name;
    seam_layout layout;
    // Each flag asks for at least one such seam in the sum over the three values of Q, not in
    // every run. False demands nothing: such seams may still occur.
    bool boundary, late;  // which must occur
    bool only_never;      // no seam may match
};
// Each layout gives the warm-up, the length of a piece and the step. The pieces are whole numbers
// of steps, for example 32768 / 64 = 512 steps or 40960 / 512 = 80, so the marks taken every step
// also fall on the seams.
const layout_case LAYOUTS[] = {
    {"long warm-up", {131072, 32768, 64}, true, false, false},
    {"short warm-up", {2048, 65536, 64}, false, true, false},
    {"none", {0, 128, 64}, false, false, true},
    {"one step", {0, 64, 64}, false, false, true},
    {"coarse steps", {4096, 40960, 512}, false, true, false},
};

TEST_P(Seams, PiecesGiveTheSerialSectionWhereverTheSeamsMatch) {
    for (const layout_case& c : LAYOUTS) {
        // Gathers the seams of all three Q values, since a single run has only SEAM_PIECES - 1 of
        // them and need not show each kind the layout is meant to produce.
        seam_report seen;
        for (double q : {20.0, 0.0, -20.0}) {
            SCOPED_TRACE(std::string(c.name) + ", Q " + std::to_string(q));
            chain_fixture f(q, 3, GetParam());
            const seam_layout& l = c.layout;
            const std::size_t total = static_cast<std::size_t>(l.total());
            std::vector<double> serial(total);
            front_state truth = f.chain.base;
            std::vector<front_state> serial_marks;
            // The reference: one chain run step by step over the whole length, with its state
            // saved before each step. Entry i is therefore the state at value i * step. The length
            // has to be a multiple of the step, or the last call would write past the end of
            // `serial`.
            for (std::size_t at = 0; at < total; at += static_cast<std::size_t>(l.step)) {
                serial_marks.push_back(truth);
                f.chain.kernel->section(truth, serial.data() + at, l.step);
            }
            // One more entry for the very end, which the check of p == total below looks up at
            // index total / step.
            serial_marks.push_back(truth);

            // Filled with -1.0 so that a value no piece has written shows up in the comparison
            // instead of passing as a plausible zero.
            std::vector<double> pieces(total, -1.0);
            std::vector<front_state> marks(static_cast<std::size_t>(l.mark_count()));
            // Room for one step of values per piece; state_at below borrows the same buffer once
            // the run is over.
            std::vector<double> scratch(SEAM_PIECES * static_cast<std::size_t>(l.step));
            seam_report r;
            const front_state end = mnru::detail::run_in_pieces(
                f.chain, f.chain.base, l, pieces.data(), marks.data(), scratch.data(), &r);
            std::size_t first = 0;
            EXPECT_TRUE(same_bits(pieces, serial, first)) << "value " << first;
            EXPECT_TRUE(same_state(end, truth));
            // SEAM_PIECES pieces meet at SEAM_PIECES - 1 seams, and each must be counted under
            // exactly one outcome.
            EXPECT_EQ(r.at_boundary + r.late + r.never, SEAM_PIECES - 1);
            seen.at_boundary += r.at_boundary;
            seen.late += r.late;
            seen.never += r.never;
            // The true state anywhere, from the marks.
            std::mt19937 rng(static_cast<std::uint32_t>(total));
            // Both ends are included, so a position can be the end of the run as well as its
            // start.
            std::uniform_int_distribution<std::int64_t> where(0, l.total());
            for (int t = 0; t < 40; ++t) {
                // The first two rounds are fixed to the end and the start, which random positions
                // would hardly ever hit.
                const std::int64_t p = t == 0 ? l.total() : t == 1 ? 0 : where(rng);
                // The expected state is the nearest mark at or before p, advanced by what remains.
                // With a step of 64, p = 200 takes mark 3, which stands at 192, and runs 8 more
                // values.
                front_state want = serial_marks[static_cast<std::size_t>(p / l.step)];
                // The remainder is at most step - 1 values; these are thrown away, as only the
                // state they lead to matters.
                std::vector<double> rest(static_cast<std::size_t>(l.step) + 1);
                f.chain.kernel->section(want, rest.data(), static_cast<std::int32_t>(p % l.step));
                const front_state got =
                    mnru::detail::state_at(f.chain, l, marks.data(), p, scratch.data());
                EXPECT_TRUE(same_state(got, want)) << "at " << p;
            }
        }
        SCOPED_TRACE(c.name);
        // Reads as "if the layout requires it, it was seen": a false flag makes the expectation
        // pass whatever the count.
        EXPECT_TRUE(seen.at_boundary > 0 || !c.boundary);
        EXPECT_TRUE(seen.late > 0 || !c.late);
        if (c.only_never) {
            EXPECT_EQ(seen.at_boundary + seen.late, 0);
        }
    }
}

// The kernels' chains at once are their chains one by one, and the DC removal beside
// them is dc_remove's, for any lengths.
TEST_P(Seams, InterleavedChainsAreTheChainsAlone) {
    chain_fixture f(-5.0, 11, GetParam());
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> length(0, 700);
    const std::vector<std::int16_t> audio = test_support::random_samples(4000, 8);
    for (int t = 0; t < 30; ++t) {
        // Round 0 runs no section values and round 1 no DC values, so that empty work on either
        // side is covered whatever the random lengths are.
        const int count = t == 0 ? 0 : length(rng);
        const int n = t == 1 ? 0 : length(rng);
        front_state st[SEAM_PIECES];
        std::vector<double> y[SEAM_PIECES];
        double* dst[SEAM_PIECES];
        for (int k = 0; k < SEAM_PIECES; ++k) {
            // Every chain gets its own position and its own filter memories, so results swapped or
            // mixed between chains cannot agree by chance. For example, chain 2 in round 3 starts
            // from zero_at(1 + 1954 + 3), that is 1958.
            st[k] = f.chain.zero_at(1 + 977 * k + t);
            st[k].sos_m0 = 0.25 * k - t;
            st[k].sos_m1 = -0.5 * k;
            y[k].assign(static_cast<std::size_t>(count), 0.0);
            dst[k] = y[k].data();
        }
        front_state alone[SEAM_PIECES];
        // Copied before the kernel runs, because the call advances `st` in place and the single
        // chains must start from the same states.
        std::copy(st, st + SEAM_PIECES, alone);
        front_state dc{};
        // A start other than zero shows whether the DC state passed in is really used.
        dc.prev_in = 17.0;
        dc.prev_out = -3.5;
        std::vector<double> x(audio.begin() + t, audio.begin() + t + n);
        // The DC removal overwrites its input, so the reference needs a copy of its own.
        std::vector<double> x_alone = x;
        // Even rounds do both jobs in one kernel call, odd rounds in two separate calls; the same
        // checks apply to both ways.
        if (t % 2 == 0) {
            f.chain.kernel->section_pieces_dc(st, dst, count, dc, x.data(), n);
        } else {
            f.chain.kernel->section_pieces(st, dst, count);
            mnru::dc_run(dc.prev_in, dc.prev_out, x.data(), x.data(), n);
        }
        for (int k = 0; k < SEAM_PIECES; ++k) {
            std::vector<double> want(static_cast<std::size_t>(count));
            f.chain.kernel->section(alone[k], want.data(), count);
            std::size_t first = 0;
            EXPECT_TRUE(same_bits(y[k], want, first)) << "chain " << k << " value " << first;
            EXPECT_TRUE(same_state(st[k], alone[k])) << "chain " << k;
        }
        double prev_in = 17.0;
        double prev_out = -3.5;
        mnru::dc_run(prev_in, prev_out, x_alone.data(), x_alone.data(), n);
        std::size_t first = 0;
        EXPECT_TRUE(same_bits(x, x_alone, first)) << "DC value " << first;
        // Compared as bits like the values, because the carried state decides what the next call
        // would give.
        EXPECT_EQ(std::memcmp(&dc.prev_out, &prev_out, sizeof prev_out), 0);
        EXPECT_EQ(std::memcmp(&dc.prev_in, &prev_in, sizeof prev_in), 0);
    }
}

// Call lengths of a stream's test: 0, 1, short and long, at random.
std::vector<std::size_t> cuts(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<std::size_t> length(2, 3000), long_length(3000, 40000);
    std::vector<std::size_t> out;
    // Adds lengths until they sum to exactly n. A length of 0 makes no progress but is kept, so
    // that empty calls are tested too.
    for (std::size_t at = 0; at < n;) {
        const int k = kind(rng);
        // One draw in ten gives an empty call, one a single sample and one a long call of 3000 to
        // 40000; the other seven give 2 to 3000.
        std::size_t len = k == 0 ? 0 : k == 1 ? 1 : k == 2 ? long_length(rng) : length(rng);
        // Cuts the last call to what is left: with 10 samples to go, a draw of 2500 becomes 10.
        len = std::min(len, n - at);
        out.push_back(len);
        at += len;
    }
    return out;
}

// One call of the same kind and input on streams a and b; whether their outputs agree bit
// for bit. Kinds: 16-bit samples, rounded doubles, float32 values, unrounded doubles.
enum class call_kind { s16, rounded, f32, f64 };
bool same_call(talverno_stream* a, talverno_stream* b, call_kind kind, const std::int16_t* samples,
               std::size_t n) {
    if (kind == call_kind::s16) {
        std::vector<std::int16_t> oa(n), ob(n);
        talverno_process_s16(a, samples, oa.data(), n);
        talverno_process_s16(b, samples, ob.data(), n);
        return oa == ob;
    }
    const std::vector<double> in(samples, samples + n);
    std::vector<double> oa(n), ob(n);
    // Both streams get the identical call, a first. Each call advances its stream, so a and b have
    // to be given the same sequence of calls to stay comparable.
    for (auto [st, out] : {std::pair{a, oa.data()}, std::pair{b, ob.data()}}) {
        switch (kind) {
            case call_kind::rounded:
                mnru::process_rounded(st, in.data(), out, n);
                break;
            case call_kind::f32:
                mnru::process_rounded_f32(st, in.data(), out, n);
                break;
            default:
                talverno_process_f64(st, in.data(), out, n);
                break;
        }
    }
    std::size_t first = 0;
    return same_bits(oa, ob, first);
}

// A stream with windows against one without, call for call: 16-bit samples, rounded
// doubles, float32 values and (now and then) unrounded doubles, which leave the
// windows; the seams of small windows match late or never.
TEST_P(Seams, StreamsWithWindowsGiveTheSameOutputs) {
    const std::vector<std::int16_t> audio = test_support::random_samples(400000, 21, 12000);
    struct settings_case {
        const char* name;
        mnru::seam_settings settings;
    };
    const settings_case cases[] = {
        {"late seams", {1024, 16384, 64, 0}},
        {"no seam matches", {0, 64, 64, 3000}},
        {"long pieces", {16384, 65536, 64, 0}},
    };
    for (const settings_case& c : cases) {
        for (double q : {0.0, 25.0}) {
            SCOPED_TRACE(std::string(c.name) + ", Q " + std::to_string(q));
            talverno_stream* a = mnru::create_on_kernel(q, 'M', 7, GetParam(), nullptr);
            // Same Q, mode, seed and kernel as a; only a is switched to windows below, so any
            // difference in output comes from them.
            talverno_stream* b = mnru::create_on_kernel(q, 'M', 7, GetParam(), nullptr);
            ASSERT_TRUE(mnru::stream_use_seams(*mnru::core_of(a), c.settings));
            std::size_t at = 0;
            int call = 0;
            for (std::size_t n : cuts(audio.size(), static_cast<std::uint32_t>(q) + 1)) {
                // A cycle of eleven calls: six of 16-bit samples, two rounded, two float32 and one
                // unrounded. The outputs thus change type while a window may be partly used.
                const int k = call++ % 11;
                const call_kind kind = k < 6    ? call_kind::s16
                                       : k < 8  ? call_kind::rounded
                                       : k < 10 ? call_kind::f32
                                                : call_kind::f64;
                // Stops at the first difference, since both streams carry state and later calls
                // would say little about its cause.
                ASSERT_TRUE(same_call(a, b, kind, audio.data() + at, n))
                    << "call " << call << " at " << at;
                at += n;
            }
            const seam_report r = mnru::stream_seam_report(*mnru::core_of(a));
            // At least one seam must have been counted; otherwise the windows never ran and equal
            // outputs would prove nothing about them.
            EXPECT_GT(r.at_boundary + r.late + r.never, 0);
            // The expected outcome follows from the warm-up: 0 lets no seam match, 1024 must show
            // late matches, and 16384 must show matches at the boundary.
            if (c.settings.warm == 0) {
                EXPECT_GT(r.never, 0);
                EXPECT_EQ(r.at_boundary + r.late, 0);
            } else if (c.settings.warm < 4096) {
                EXPECT_GT(r.late, 0);
            } else {
                EXPECT_GT(r.at_boundary, 0);
            }
            talverno_destroy(a);
            talverno_destroy(b);
        }
    }
}

// The helpers' section in windows against a stream on one thread, call for call; short
// calls run on the caller's thread and stop the windows, long ones restart them.
TEST_P(Seams, HelperThreadsWithWindowsGiveTheSameOutputs) {
    const std::vector<std::int16_t> audio = test_support::random_samples(300000, 23, 12000);
    const mnru::seam_settings cases[] = {{1024, 16384, 64, 0}, {0, 64, 64, 0}};
    for (const mnru::seam_settings& settings : cases) {
        SCOPED_TRACE("warm-up " + std::to_string(settings.warm));
        // The last argument asks for 4 threads; b leaves it out and serves as the reference.
        talverno_stream* a = mnru::create_on_kernel(5.0, 'M', 9, GetParam(), nullptr, 4);
        talverno_stream* b = mnru::create_on_kernel(5.0, 'M', 9, GetParam(), nullptr);
        // The windows are switched on through the pipeline of the helper threads, so a stream that
        // got none cannot run this test.
        ASSERT_NE(mnru::core_of(a)->threads, nullptr);
        ASSERT_TRUE(mnru::pipeline_use_seams(*mnru::core_of(a)->threads, settings));
        std::size_t at = 0;
        int call = 0;
        for (std::size_t n : cuts(audio.size(), 77)) {
            const int k = call++ % 5;
            const call_kind kind = k < 3    ? call_kind::s16
                                   : k == 3 ? call_kind::rounded
                                            : call_kind::f64;
            ASSERT_TRUE(same_call(a, b, kind, audio.data() + at, n))
                << "call " << call << " at " << at;
            at += n;
        }
        const seam_report r = mnru::pipeline_seam_report(*mnru::core_of(a)->threads);
        EXPECT_GT(r.at_boundary + r.late + r.never, 0);
        if (settings.warm == 0) {
            EXPECT_EQ(r.at_boundary + r.late, 0);
        }
        talverno_destroy(a);
        talverno_destroy(b);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Seams, ::testing::ValuesIn(test_support::every_kernel()),
                         [](const ::testing::TestParamInfo<mnru::kernel>& info) {
                             // The kernel's name becomes part of the test's name, where GoogleTest
                             // accepts only letters, digits and underscores, and no name twice.
                             return std::string(mnru::kernel_name(info.param));
                         });

}  // namespace
