// Streams of the C and C++ interfaces: against the program's output files,
// cut into calls of every length, on many threads, with seeds, and their
// errors. Every stream test runs once per kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mnru/allocation.h"
#include "mnru/kernel.h"
#include "mnru/stream.h"
#include "mnru/test_seams.h"
#include "talverno/talverno.h"
#include "talverno/talverno.hpp"
#include "tests/support.h"

#ifndef TALVERNO_SAMPLE
#error "TALVERNO_SAMPLE must name the bundled sample"
#endif

namespace {

using samples = std::vector<std::int16_t>;

// Call lengths for n samples: 0, 1 and random lengths up to 3000, mixed.
std::vector<std::size_t> random_cuts(std::size_t n, std::mt19937& rng) {
    // One draw in ten gives a length of 0 and one in ten a 1; the others lie between 2 and 3000.
    // The last length is clipped, so the cuts add up to exactly n, and n = 0 gives no cuts.
    std::vector<std::size_t> cuts;
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<std::size_t> length(2, 3000);
    for (std::size_t at = 0; at < n;) {
        const int k = kind(rng);
        std::size_t len = k == 0 ? 0 : k == 1 ? 1 : length(rng);
        len = std::min(len, n - at);
        cuts.push_back(len);
        at += len;
    }
    return cuts;
}

class StreamTest : public ::testing::TestWithParam<mnru::kernel> {
protected:
    // A skip in SetUp keeps the test body from running, so no stream is ever created on a kernel
    // this machine lacks.
    void SetUp() override {
        if (!mnru::kernel_supported(GetParam())) {
            GTEST_SKIP() << mnru::kernel_name(GetParam()) << " is not supported here";
        }
    }

    // The caller owns the stream and must destroy it. The error variable starts at 1 so that a
    // create which never writes it doesn't pass for success.
    talverno_stream* create(double q, char mode, std::uint32_t seed) {
        int error = 1;
        talverno_stream* st = mnru::create_on_kernel(q, mode, seed, GetParam(), &error);
        EXPECT_NE(st, nullptr);
        EXPECT_EQ(error, TALVERNO_OK);
        return st;
    }

    // The whole input through one stream, cut as given; in place when asked.
    samples degrade(const samples& x, double q, char mode, std::uint32_t seed,
                    const std::vector<std::size_t>& cuts, bool in_place) {
        talverno_stream* st = create(q, mode, seed);
        samples out(x.size());
        // The input is copied because in-place runs overwrite it. With a separate output, the copy
        // is only read and the results go to the other vector.
        samples work = x;
        std::size_t at = 0;
        // The cuts must add up to the input's size: a shorter sum would leave zeros at the end of
        // a separate output, a longer one would run past both buffers. The input must not be
        // empty, since its first element is addressed.
        for (std::size_t len : cuts) {
            const std::int16_t* in = &work[0] + at;
            std::int16_t* o = in_place ? &work[0] + at : &out[0] + at;
            EXPECT_EQ(talverno_process_s16(st, in, o, len), TALVERNO_OK);
            at += len;
        }
        talverno_destroy(st);
        return in_place ? work : out;
    }

    // The plain form used as a reference: one call for everything, a separate output and, unless
    // given, seed 0.
    samples degrade(const samples& x, double q, char mode, std::uint32_t seed = 0) {
        return degrade(x, q, mode, seed, {x.size()}, false);
    }
};

// The program's output for this input, Q text and mode.
samples program_output(const samples& x, const std::string& q, const std::string& mode) {
    test_support::temp_dir dir;
    test_support::write_file(dir.path("in.raw"), test_support::samples_to_bytes(x));
    // The command line carries only the two files, Q and the mode, with no seed, so its output is
    // compared with streams of seed 0.
    const auto r =
        test_support::run_program({dir.path("in.raw"), dir.path("out.raw"), q, mode});
    EXPECT_EQ(r.status, 0) << r.out;
    return test_support::bytes_to_samples(test_support::read_file(dir.path("out.raw")));
}

TEST_P(StreamTest, EqualsTheProgramForAnyCut) {
    const samples sample =
        test_support::bytes_to_samples(test_support::read_file(TALVERNO_SAMPLE));
    const samples loud = test_support::random_samples(40000, 3, 32767);
    std::mt19937 rng(11);
    struct run_case {
        const samples* input;
        const char* q;
        char mode;
    };
    // The cases mix both letter cases of the modes, a negative Q, a fractional one and zero. Q
    // stays text here because the program has to parse it itself.
    for (const run_case& c : {run_case{&sample, "20", 'M'}, run_case{&sample, "-10", 'n'},
                              run_case{&sample, "7", 'S'}, run_case{&loud, "13.7", 'm'},
                              run_case{&loud, "0", 'N'}, run_case{&loud, "45", 'M'}}) {
        SCOPED_TRACE(std::string("Q ") + c.q + ", mode " + c.mode);
        const samples expected = program_output(*c.input, c.q, std::string(1, c.mode));
        // The program holds Q in single precision.
        const double q = static_cast<float>(std::atof(c.q));
        // The narrowing to float matters for 13.7, which becomes about 13.6999998; passing the
        // double could change some samples. One uncut call is checked first, so that a failure
        // further down points at the cutting.
        EXPECT_EQ(degrade(*c.input, q, c.mode), expected);
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(in_place ? "in place" : "separate output");
            // The generator runs on from case to case, so each comparison gets new cuts.
            EXPECT_EQ(degrade(*c.input, q, c.mode, 0, random_cuts(c.input->size(), rng), in_place),
                      expected);
        }
    }
}

TEST_P(StreamTest, DoublesAreTheUnroundedSamples) {
    const samples x = test_support::random_samples(5000, 9, 32767);
    std::mt19937 rng(4);
    for (char mode : {'M', 'N', 'S'}) {
        // The reference comes from the 16-bit interface in one call. The doubles below run in
        // place and in random cuts, and must give the same samples once rounded by to_sample().
        const samples expected = degrade(x, 10.0, mode);
        talverno_stream* st = create(10.0, mode, 0);
        std::vector<double> v(x.begin(), x.end());
        std::size_t at = 0;
        for (std::size_t len : random_cuts(v.size(), rng)) {
            ASSERT_EQ(talverno_process_f64(st, &v[0] + at, &v[0] + at, len), TALVERNO_OK);
            at += len;
        }
        talverno_destroy(st);
        samples rounded;
        for (double d : v) {
            rounded.push_back(mnru::to_sample(d));
        }
        EXPECT_EQ(rounded, expected) << "mode " << mode;
        // Mode S passes its input through, so here the doubles themselves must equal the input,
        // without rounding.
        if (mode == 'S') {
            EXPECT_TRUE(std::equal(v.begin(), v.end(), x.begin())) << "mode S changed a value";
        }
    }
}

TEST_P(StreamTest, SeedsGiveOtherNoiseAndRepeat) {
    const samples x = test_support::random_samples(20000, 5);
    const samples zero = degrade(x, 10.0, 'M', 0);
    const samples one = degrade(x, 10.0, 'M', 1);
    // The largest 32-bit seed, which must not fall together with seed 0 or 1.
    const samples big = degrade(x, 10.0, 'M', 0xFFFFFFFFu);
    EXPECT_NE(one, zero);
    EXPECT_NE(big, zero);
    EXPECT_NE(big, one);
    // The same seed on a new stream must repeat the output exactly.
    EXPECT_EQ(degrade(x, 10.0, 'M', 1), one);
    // Seeds change the noise, never the signal path: mode S ignores them.
    EXPECT_EQ(degrade(x, 10.0, 'S', 77), x);
}

TEST_P(StreamTest, ThreadsGiveWhatEachStreamGivesAlone) {
    // Eight threads, each creating, running and destroying several streams
    // of its own seeds and inputs, interleaved with the others.
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 3;
    std::vector<samples> inputs;
    for (int t = 0; t < THREADS; ++t) {
        // Each thread has its own length, 30000 to 37000 samples, and its own data, so output that
        // strays between threads can't match by chance.
        inputs.push_back(test_support::random_samples(30000 + 1000 * t, 100 + t));
    }
    const char modes[] = {'M', 'N', 'm'};
    std::vector<std::vector<samples>> alone(THREADS), together(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        for (int j = 0; j < PER_THREAD; ++j) {
            // The expected results are made first, one stream at a time. The seeds 10 * t + j
            // differ for every pair because j stays below 10: thread 2 has 20, 21 and 22.
            alone[t].push_back(degrade(inputs[t], 5.0 * j, modes[j], 10u * t + j));
        }
    }
    const mnru::kernel k = GetParam();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value since the loop goes on changing it. The rest is
        // captured by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            std::vector<talverno_stream*> live;
            std::vector<samples> outs(PER_THREAD, samples(inputs[t].size()));
            for (int j = 0; j < PER_THREAD; ++j) {
                live.push_back(mnru::create_on_kernel(5.0 * j, modes[j], 10u * t + j, k, nullptr));
            }
            std::size_t at = 0;
            for (std::size_t len : random_cuts(inputs[t].size(), rng)) {
                // Each cut goes to all three live streams before the next one, so their states
                // also alternate within a single thread.
                for (int j = 0; j < PER_THREAD; ++j) {
                    talverno_process_s16(live[j], &inputs[t][at], &outs[j][at], len);
                }
                at += len;
            }
            for (talverno_stream* st : live) {
                talverno_destroy(st);
            }
            // Each thread writes only its own element of a vector sized beforehand, so no lock is
            // needed. The results are checked after the joins, on the test's own thread.
            together[t] = outs;
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(together[t], alone[t]) << "thread " << t;
    }
}

// A value that is not finite is taken as 0 and counted, in every mode, for
// every thread count and cut: the rest of the output is what it would be with
// a 0 there (before, one NaN stayed in the DC removal's memory and silenced
// everything after it).
TEST_P(StreamTest, NonFiniteValuesAreTakenAsZeroAndCounted) {
    const samples x = test_support::random_samples(40000, 17, 20000);
    std::vector<double> clean(x.begin(), x.end());
    std::vector<double> damaged = clean;
    const double inf = std::numeric_limits<double>::infinity();
    // The places are the first and last sample, two neighbours of opposite sign and one in the
    // middle, so the edges of the buffer are covered too.
    const std::vector<std::pair<std::size_t, double>> bad = {
        {0, std::nan("")}, {1234, inf}, {1235, -inf}, {20000, -std::nan("")}, {39999, inf}};
    for (const auto& [at, v] : bad) {
        damaged[at] = v;
        // The reference input holds a 0 wherever the other one is damaged; elsewhere the two are
        // the same.
        clean[at] = 0.0;
    }
    std::mt19937 rng(3);
    for (const char mode : {'M', 'N', 'S'}) {
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << mode << ", " << threads << " threads");
            int error = 1;
            // Both streams share Q, mode, seed, kernel and thread count, so only the input and the
            // cuts can make their outputs differ.
            talverno_stream* a = mnru::create_on_kernel(20.0, mode, 5, GetParam(), &error, threads);
            talverno_stream* b = mnru::create_on_kernel(20.0, mode, 5, GetParam(), &error, threads);
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr);
            std::vector<double> want(clean.size());
            ASSERT_EQ(talverno_process_f64(a, clean.data(), want.data(), clean.size()), TALVERNO_OK);
            std::vector<double> got = damaged;  // in place, cut at random
            std::size_t at = 0;
            for (const std::size_t len : random_cuts(got.size(), rng)) {
                ASSERT_EQ(talverno_process_f64(b, got.data() + at, got.data() + at, len),
                          TALVERNO_OK);
                at += len;
            }
            // Comparing bytes is stricter than comparing doubles: it also tells -0.0 from 0.0.
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
            // The count adds up over all the calls of a stream: five bad values spread over many
            // cuts give 5, and the stream fed with zeros reports none.
            EXPECT_EQ(talverno_nonfinite_count(b), bad.size());
            EXPECT_EQ(talverno_nonfinite_count(a), 0u);
            talverno_destroy(a);
            talverno_destroy(b);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, StreamTest, ::testing::ValuesIn(test_support::every_kernel()),
                         [](const ::testing::TestParamInfo<mnru::kernel>& info) {
                             // The kernel's name becomes part of the test's name, so it has to be
                             // unique and made of characters GoogleTest accepts there.
                             return std::string(mnru::kernel_name(info.param));
                         });

TEST(StreamErrors, BadCallsGiveTheirCodesAndTexts) {
    struct create_case {
        double q;
        char mode;
        int code;
    };
    // Q is checked even for mode S, which adds no noise. At -6200 a gain of 10^(-Q/20) would be
    // 10^310, beyond the largest double of about 1.8 * 10^308, while -6150 below gives about
    // 10^307.5 and still fits.
    for (const create_case& c : {create_case{10.0, 'X', TALVERNO_ERR_MODE},
                                 create_case{10.0, '\0', TALVERNO_ERR_MODE},
                                 create_case{NAN, 'M', TALVERNO_ERR_Q},
                                 create_case{INFINITY, 'M', TALVERNO_ERR_Q},
                                 create_case{-INFINITY, 'S', TALVERNO_ERR_Q},
                                 create_case{-6200.0, 'N', TALVERNO_ERR_Q}}) {
        int error = 0;
        EXPECT_EQ(talverno_create(c.q, c.mode, 0, &error), nullptr);
        EXPECT_EQ(error, c.code) << "Q " << c.q << ", mode " << int(c.mode);
        // The error pointer is optional: a refused create without one must still return null.
        EXPECT_EQ(talverno_create(c.q, c.mode, 0, nullptr), nullptr);
    }
    // Extremes that still give a finite gain are accepted.
    for (double q : {-6150.0, 1e300}) {
        talverno_stream* st = talverno_create(q, 'M', 0, nullptr);
        EXPECT_NE(st, nullptr) << q;
        talverno_destroy(st);
    }

    talverno_stream* st = talverno_create(10.0, 'M', 0, nullptr);
    ASSERT_NE(st, nullptr);
    std::int16_t s = 0;
    double d = 0.0;
    EXPECT_EQ(talverno_process_s16(nullptr, &s, &s, 1), TALVERNO_ERR_NULL);
    EXPECT_EQ(talverno_process_s16(st, nullptr, &s, 1), TALVERNO_ERR_NULL);
    EXPECT_EQ(talverno_process_s16(st, &s, nullptr, 1), TALVERNO_ERR_NULL);
    EXPECT_EQ(talverno_process_f64(nullptr, &d, &d, 1), TALVERNO_ERR_NULL);
    EXPECT_EQ(talverno_process_f64(st, nullptr, &d, 1), TALVERNO_ERR_NULL);
    // With a length of 0 nothing is read or written, so null buffers are fine, unlike in the calls
    // above.
    EXPECT_EQ(talverno_process_s16(st, nullptr, nullptr, 0), TALVERNO_OK);
    EXPECT_EQ(talverno_process_f64(st, nullptr, nullptr, 0), TALVERNO_OK);
    talverno_destroy(st);
    // Destroying null must be harmless, as with free().
    talverno_destroy(nullptr);

    // The texts are pinned word for word, so a change of wording must be made here as well. The
    // last entry is the fallback for a code that doesn't exist.
    const std::vector<std::pair<int, std::string>> texts = {
        {TALVERNO_OK, "success"},
        {TALVERNO_ERR_MODE, "unknown mode (use M, N or S)"},
        {TALVERNO_ERR_Q, "Q out of range (Q and its noise gain must be finite)"},
        {TALVERNO_ERR_NULL, "null argument"},
        {TALVERNO_ERR_ALLOC, "can't allocate memory"},
        {TALVERNO_ERR_THREADS,
         "thread count out of range (1 to " + std::to_string(TALVERNO_MAX_THREADS) + ")"},
        {TALVERNO_ERR_LENGTH, "output shorter than input"},
        {12345, "unknown error code"}};
    for (const auto& [code, text] : texts) {
        EXPECT_EQ(talverno_strerror(code), text);
    }
    // Every code has a text of its own.
    std::vector<std::string> seen;
    // The codes run downwards from TALVERNO_OK without gaps. A code added below the last one is
    // only covered once this bound moves with it.
    for (int code = TALVERNO_OK; code >= TALVERNO_ERR_LEVEL_RANGE; --code) {
        const std::string text = talverno_strerror(code);
        EXPECT_NE(text, "unknown error code") << code;
        // The search comes before the text is stored; the other way round, each text would find
        // itself.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << code << ": " << text;
        seen.push_back(text);
    }
    EXPECT_EQ(std::string(talverno_version()),
              std::to_string(TALVERNO_VERSION_MAJOR) + "." +
                  std::to_string(TALVERNO_VERSION_MINOR) + "." +
                  std::to_string(TALVERNO_VERSION_PATCH));
}

TEST(StreamErrors, AllocationFailureIsReported) {
    // The failing allocator is installed inside the child run, so the other tests keep theirs. The
    // child's return value says whether the check held, and what it prints is shown on failure.
    const auto r = test_support::run_in_child([] {
        mnru::set_calloc_function([](std::size_t, std::size_t) -> void* { return nullptr; });
        int error = 0;
        talverno_stream* st = talverno_create(10.0, 'M', 0, &error);
        mnru::set_calloc_function(nullptr);
        std::printf("stream %s, error %d", st == nullptr ? "null" : "created", error);
        return st == nullptr && error == TALVERNO_ERR_ALLOC ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(CppStream, WrapsTheStreamAndThrowsTheCode) {
    const samples x = test_support::random_samples(3000, 8);
    // The C interface gives the reference that every form of the C++ calls below has to match.
    talverno_stream* c = talverno_create(12.0, 'N', 4, nullptr);
    samples expected(x.size());
    talverno_process_s16(c, x.data(), expected.data(), x.size());
    talverno_destroy(c);

    talverno::Stream a(12.0, 'N', 4);
    talverno::Stream b = std::move(a);  // the stream moves, its state with it
    samples out(x.size());
    b.process(std::span(x).first(1000), std::span(out).first(1000));
    b.process(std::span(x).subspan(1000), std::span(out).subspan(1000));
    EXPECT_EQ(out, expected);
    // The stream moved from must hold nothing, or both objects would destroy the same handle.
    EXPECT_EQ(a.get(), nullptr);

    std::vector<double> dx(x.begin(), x.end()), dy(x.size());
    // The lower-case mode and the double interface must lead to the same samples after rounding.
    talverno::Stream f(12.0, 'n', 4);
    f.process(dx, dy);
    samples rounded;
    for (double v : dy) {
        rounded.push_back(mnru::to_sample(v));
    }
    EXPECT_EQ(rounded, expected);

    // A short output is refused before anything is processed: the stream
    // goes on as if the call had not been made.
    struct short_case {
        const char* form;
        std::function<void(talverno::Stream&, samples&)> call;
    };
    // Each form of the call gets an output that is too short: 99 for 100, 10 for 3000 and 0 for 1.
    const std::vector<short_case> short_outputs = {
        {"s16 spans",
         [&](talverno::Stream& st, samples& out) {
             st.process(std::span(x).first(100), std::span(out).first(99));
         }},
        {"s16 pointers",
         [&](talverno::Stream& st, samples& out) { st.process(x.data(), 100, out.data(), 99); }},
        {"f64 spans",
         [&](talverno::Stream& st, samples&) {
             st.process(std::span(dx), std::span(dy).first(10));
         }},
        {"f64 pointers",
         [&](talverno::Stream& st, samples&) { st.process(dx.data(), 1, dy.data(), 0); }},
    };
    for (const short_case& c : short_outputs) {
        talverno::Stream st(12.0, 'N', 4);
        // Filled with 7 so that even one sample written by the refused call would show.
        samples untouched(x.size(), 7);
        try {
            c.call(st, untouched);
            ADD_FAILURE() << c.form << ": a short output was accepted";
        } catch (const talverno::Error& e) {
            EXPECT_EQ(e.code(), TALVERNO_ERR_LENGTH) << c.form;
            EXPECT_STREQ(e.what(), talverno_strerror(TALVERNO_ERR_LENGTH)) << c.form;
        }
        EXPECT_EQ(untouched, samples(x.size(), 7)) << c.form;
        samples whole(x.size());
        // The same stream now takes the whole input. A match with the reference proves that the
        // refused call moved neither the noise nor the filter state.
        st.process(x.data(), x.size(), whole.data(), whole.size());
        EXPECT_EQ(whole, expected) << c.form;
    }

    // Pointers and counts, in place; a null pointer with a count is refused.
    talverno::Stream p(12.0, 'N', 4);
    samples in_place = x;
    p.process(in_place.data(), 1000, in_place.data(), 1000);
    p.process(in_place.data() + 1000, x.size() - 1000, in_place.data() + 1000, x.size() - 1000);
    EXPECT_EQ(in_place, expected);
    try {
        // The cast picks the 16-bit overload; a bare nullptr would fit the double one as well.
        p.process(static_cast<const std::int16_t*>(nullptr), 1, in_place.data(), 1);
        ADD_FAILURE() << "a null input was accepted";
    } catch (const talverno::Error& e) {
        EXPECT_EQ(e.code(), TALVERNO_ERR_NULL);
    }
    // A null pointer with a count of 0 is accepted. The call stands outside any try block, so an
    // exception here fails the test.
    p.process(static_cast<const double*>(nullptr), 0, nullptr, 0);

    try {
        // The constructor reports a bad mode by throwing, as there is no error pointer to fill.
        // The exception carries both the C code and its text.
        talverno::Stream bad(10.0, 'Q');
        ADD_FAILURE() << "a bad mode was accepted";
    } catch (const talverno::Error& e) {
        EXPECT_EQ(e.code(), TALVERNO_ERR_MODE);
        EXPECT_STREQ(e.what(), talverno_strerror(TALVERNO_ERR_MODE));
    }
    EXPECT_EQ(talverno::version(), talverno_version());
}

}  // namespace
