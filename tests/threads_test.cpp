// Streams with helper threads against the plain processor, bit for bit: for
// every thread count and kernel, in every mode, cut into calls that keep the
// helpers busy, calls too short for them, and mixes that move between the
// two; then their lifetimes and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "mnru/kernel.h"
#include "mnru/stream.h"
#include "mnru/test_seams.h"
#include "talverno/talverno.h"
#include "talverno/talverno.hpp"
#include "tests/oracle/plain_run.h"
#include "tests/support.h"

namespace {

using samples = std::vector<std::int16_t>;

// Long enough for the ring of blocks to wrap several times.
constexpr std::size_t LENGTH = 150000;

const samples& input() {
    static const samples x = [] {
        samples v = test_support::random_samples(LENGTH, 41, 32767);
        for (std::size_t i = 60000; i < 61000; ++i) {
            v[i] = 0;  // a silent stretch
        }
        return v;
    }();
    return x;
}

// The plain processor's output for the input, from a fresh process (its
// generators start where seed 0 starts), in one block.
std::vector<double> plain_run(char mode, double q) {
    const std::vector<double> in(input().begin(), input().end());
    return test_support::doubles_in_child([&] { return plain::whole_input(in, mode, q); });
}

const std::vector<double>& plain_output(char mode, double q) {
    static std::map<std::pair<char, double>, std::vector<double>> cache;
    auto it = cache.find({mode, q});
    if (it == cache.end()) {
        it = cache.emplace(std::make_pair(mode, q), plain_run(mode, q)).first;
    }
    return it->second;
}

// Call lengths: long calls (the helpers compute them), short ones (the
// caller's thread alone when nothing is computed ahead), or a mix with
// empty and one-sample calls.
// aligned: calls of whole blocks of the helpers' grid (4096 values), long
// ones that let the helpers work ahead and one-block ones that start at a
// block's start and run on the caller's thread, while a helper may be about
// to take the next block's noise.
enum class cuts { whole, long_calls, short_calls, mixed, aligned };

std::vector<std::size_t> make_cuts(cuts kind, std::size_t n, std::mt19937& rng) {
    std::vector<std::size_t> out;
    std::uniform_int_distribution<std::size_t> long_len(8192, 40000);
    std::uniform_int_distribution<std::size_t> short_len(2, 3000);
    std::uniform_int_distribution<int> pick(0, 5);
    for (std::size_t at = 0; at < n;) {
        std::size_t len = n;
        switch (kind) {
            case cuts::whole:
                break;
            case cuts::long_calls:
                len = long_len(rng);
                break;
            case cuts::short_calls:
                len = short_len(rng);
                break;
            case cuts::mixed: {
                const int k = pick(rng);
                len = k == 0 ? 0 : k == 1 ? 1 : k < 4 ? short_len(rng) : long_len(rng);
                break;
            }
            case cuts::aligned:
                len = 4096 * (out.size() % 2 == 0 ? 2 + static_cast<std::size_t>(pick(rng)) : 1);
                break;
        }
        len = std::min(len, n - at);
        out.push_back(len);
        at += len;
    }
    return out;
}

const char* name(cuts kind) {
    switch (kind) {
        case cuts::whole:
            return "one call";
        case cuts::long_calls:
            return "long calls";
        case cuts::short_calls:
            return "short calls";
        case cuts::mixed:
            return "mixed calls";
        case cuts::aligned:
            return "block-aligned calls";
    }
    return "";
}

struct config {
    mnru::kernel kernel;
    int threads;
};

// One thread is the caller's alone: under ThreadSanitizer, which the Thread
// build runs only these tests for, a case that starts no helper gives the
// sanitizer nothing to see (the other builds check its values).
#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZER = true;
#else
constexpr bool THREAD_SANITIZER = false;
#endif

class ThreadedStream : public ::testing::TestWithParam<config> {
protected:
    void SetUp() override {
        if (!mnru::kernel_supported(GetParam().kernel)) {
            GTEST_SKIP() << mnru::kernel_name(GetParam().kernel) << " is not supported here";
        }
    }

    bool without_helpers_under_tsan() const { return THREAD_SANITIZER && GetParam().threads == 1; }
    talverno_stream* create(double q, char mode, std::uint32_t seed = 0) {
        int error = 1;
        talverno_stream* st =
            mnru::create_on_kernel(q, mode, seed, GetParam().kernel, &error, GetParam().threads);
        EXPECT_NE(st, nullptr);
        EXPECT_EQ(error, TALVERNO_OK);
        return st;
    }
};

TEST_P(ThreadedStream, MatchesThePlainProcessorForAnyCut) {
    if (without_helpers_under_tsan()) {
        GTEST_SKIP() << "no helper thread";
    }
    std::mt19937 rng(static_cast<unsigned>(GetParam().threads));
    const samples& x = input();
    struct run_case {
        char mode;
        double q;
    };
    for (const run_case& c : {run_case{'M', 20.0}, run_case{'N', -10.0}, run_case{'S', 7.0},
                              run_case{'M', static_cast<float>(13.7)}}) {
        const std::vector<double>& expected = plain_output(c.mode, c.q);
        ASSERT_EQ(expected.size(), x.size());
        samples expected16;
        for (double v : expected) {
            expected16.push_back(mnru::to_sample(v));
        }
        for (cuts kind : {cuts::whole, cuts::long_calls, cuts::short_calls, cuts::mixed,
                          cuts::aligned, cuts::aligned, cuts::aligned}) {
            SCOPED_TRACE(std::string("mode ") + c.mode + ", Q " + std::to_string(c.q) + ", " +
                         name(kind));
            const std::vector<std::size_t> lengths = make_cuts(kind, x.size(), rng);

            // Doubles, in place.
            talverno_stream* st = create(c.q, c.mode);
            std::vector<double> v(x.begin(), x.end());
            std::size_t at = 0;
            for (std::size_t len : lengths) {
                ASSERT_EQ(talverno_process_f64(st, &v[0] + at, &v[0] + at, len), TALVERNO_OK);
                at += len;
            }
            talverno_destroy(st);
            std::size_t first_bad = v.size();
            for (std::size_t i = 0; i < v.size() && first_bad == v.size(); ++i) {
                if (std::memcmp(&v[i], &expected[i], sizeof(double)) != 0) {
                    first_bad = i;
                }
            }
            EXPECT_EQ(first_bad, v.size()) << "first differing value";

            // Samples, to another array.
            st = create(c.q, c.mode);
            samples out(x.size());
            at = 0;
            for (std::size_t len : lengths) {
                ASSERT_EQ(talverno_process_s16(st, &x[0] + at, &out[0] + at, len), TALVERNO_OK);
                at += len;
            }
            talverno_destroy(st);
            EXPECT_TRUE(out == expected16);
        }
    }
}

TEST_P(ThreadedStream, SeedsAndStreamsOnManyCallersAgree) {
    // Four callers at once, each with a threaded stream of its own seed, cut
    // its own way; each must give what a single-threaded stream gives.
    constexpr int CALLERS = 4;
    const samples& x = input();
    std::vector<samples> alone(CALLERS), together(CALLERS);
    for (int c = 0; c < CALLERS; ++c) {
        talverno_stream* st =
            mnru::create_on_kernel(10.0, 'M', 100u + c, GetParam().kernel, nullptr, 1);
        alone[c].resize(x.size());
        talverno_process_s16(st, x.data(), alone[c].data(), x.size());
        talverno_destroy(st);
    }
    std::vector<std::thread> callers;
    for (int c = 0; c < CALLERS; ++c) {
        callers.emplace_back([&, c] {
            std::mt19937 rng(static_cast<unsigned>(c));
            talverno_stream* st = create(10.0, 'M', 100u + c);
            together[c].resize(x.size());
            std::size_t at = 0;
            for (std::size_t len : make_cuts(cuts::mixed, x.size(), rng)) {
                talverno_process_s16(st, &x[at], &together[c][at], len);
                at += len;
            }
            talverno_destroy(st);
        });
    }
    for (std::thread& t : callers) {
        t.join();
    }
    for (int c = 0; c < CALLERS; ++c) {
        EXPECT_TRUE(together[c] == alone[c]) << "caller " << c;
    }
    EXPECT_NE(alone[0], alone[1]);
}

TEST_P(ThreadedStream, EndsWhileItsHelpersWork) {
    if (without_helpers_under_tsan()) {
        GTEST_SKIP() << "no helper thread";
    }
    // Destroyed right after a long call (the helpers are computing ahead),
    // after a short one, and unused: each must end its threads and free
    // everything (the sanitizer builds check the rest).
    const samples& x = input();
    samples out(x.size());
    for (std::size_t n : {x.size(), std::size_t{9000}, std::size_t{10}, std::size_t{0}}) {
        talverno_stream* st = create(0.0, 'N');
        EXPECT_EQ(talverno_process_s16(st, x.data(), out.data(), n), TALVERNO_OK);
        talverno_destroy(st);
    }
}

TEST_P(ThreadedStream, GoesOnInAForkedChild) {
    // Forked while the helpers compute ahead of a long call's end, and again
    // from the child: each process finishes the input with the output of one
    // uninterrupted stream. A child that hangs is ended by its alarm.
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork";
#elif defined(__SANITIZE_ADDRESS__)
    // About one run in a hundred of the AddressSanitizer build (16 threads)
    // leaves the child's restarted helpers waiting for ever on a lock of the
    // sanitizer's own allocator, taken by another thread at the fork: GCC 12's
    // sanitizer runtime does not hold its allocator's locks across fork() as
    // the C library's malloc does (seen in gdb, every helper in
    // SizeClassAllocator64::GetFromAllocator). The other builds run this test.
    GTEST_SKIP() << "GCC 12's AddressSanitizer allocator is not fork-safe";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork";
#endif
#endif
    const samples& x = input();
    samples expected(x.size());
    {
        talverno_stream* st = create(5.0, 'M', 3);
        talverno_process_s16(st, x.data(), expected.data(), x.size());
        talverno_destroy(st);
    }
    talverno_stream* st = create(5.0, 'M', 3);
    samples out(x.size());
    const std::size_t first = 70001;
    ASSERT_EQ(talverno_process_s16(st, x.data(), out.data(), first), TALVERNO_OK);
    const auto child = test_support::run_in_child([&] {
        ::alarm(60);
        const std::size_t second = 40000;
        talverno_process_s16(st, &x[first], &out[first], second);
        // A grandchild, forked from the child's restarted helpers.
        const auto grandchild = test_support::run_in_child([&] {
            ::alarm(60);
            talverno_process_s16(st, &x[first + second], &out[first + second],
                                 x.size() - first - second);
            return out == expected ? 0 : 1;
        });
        if (grandchild.status != 0) {
            return 2;
        }
        talverno_process_s16(st, &x[first + second], &out[first + second],
                             x.size() - first - second);
        talverno_destroy(st);
        return out == expected ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0) << "1: the child's output differs, 2: the grandchild failed";
    ASSERT_EQ(talverno_process_s16(st, &x[first], &out[first], x.size() - first), TALVERNO_OK);
    talverno_destroy(st);
    EXPECT_TRUE(out == expected);
}

std::vector<config> configs() {
    std::vector<config> out;
    for (mnru::kernel k : test_support::every_kernel()) {
        for (int n : {1, 2, 3, 6, 16}) {
            out.push_back({k, n});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadedStream, ::testing::ValuesIn(configs()),
                         [](const ::testing::TestParamInfo<config>& info) {
                             return std::string(mnru::kernel_name(info.param.kernel)) + "_" +
                                    std::to_string(info.param.threads);
                         });

TEST(ThreadedStreamErrors, ThreadCountsOutOfRangeAreRefused) {
    for (int n : {0, -1, -1000, TALVERNO_MAX_THREADS + 1, 1 << 30}) {
        int error = 0;
        EXPECT_EQ(talverno_create_threaded(10.0, 'M', 0, n, &error), nullptr) << n;
        EXPECT_EQ(error, TALVERNO_ERR_THREADS) << n;
        EXPECT_EQ(talverno_create_threaded(10.0, 'M', 0, n, nullptr), nullptr) << n;
    }
    // A bad mode or Q is reported before the count.
    int error = 0;
    EXPECT_EQ(talverno_create_threaded(10.0, 'X', 0, 0, &error), nullptr);
    EXPECT_EQ(error, TALVERNO_ERR_MODE);
    for (int n : {1, TALVERNO_MAX_THREADS}) {
        talverno_stream* st = talverno_create_threaded(10.0, 'M', 0, n, &error);
        EXPECT_NE(st, nullptr) << n;
        EXPECT_EQ(error, TALVERNO_OK);
        talverno_destroy(st);
    }
    EXPECT_STREQ(talverno_strerror(TALVERNO_ERR_THREADS), "thread count out of range (1 to 64)");
    EXPECT_STREQ(talverno_strerror(TALVERNO_ERR_THREAD_START), "can't start a thread");
}

// Threads of this process now (Linux: the entries of /proc/self/task); -1 elsewhere.
int process_threads() {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return ec || n == 0 ? -1 : n;
}

// A stream asked for more threads than shorten its calls starts helpers for
// four threads only (the caller's and three): more would only spin and hand
// over, for no shorter wall time.
TEST(ThreadedStreamErrors, MoreThanFourThreadsStartThreeHelpers) {
    // A first stream with a helper, so that threads a runtime starts with the
    // first thread of the process (ThreadSanitizer's) are there before the count.
    talverno_destroy(talverno_create_threaded(10.0, 'M', 0, 2, nullptr));
    const int before = process_threads();
    if (before < 0) {
        GTEST_SKIP() << "no /proc/self/task here";
    }
    for (const auto& [asked, helpers] : std::vector<std::pair<int, int>>{
             {2, 1}, {4, 3}, {5, 3}, {8, 3}, {TALVERNO_MAX_THREADS, 3}}) {
        talverno_stream* st = talverno_create_threaded(10.0, 'M', 0, asked, nullptr);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(process_threads() - before, helpers) << asked << " threads asked";
        talverno_destroy(st);
    }
}

TEST(ThreadedStreamErrors, CppStreamTakesTheCount) {
    const samples x = test_support::random_samples(30000, 12);
    talverno::Stream one(12.0, 'm', 3);
    talverno::Stream six(12.0, 'm', 3, 6);
    samples a(x.size()), b(x.size());
    one.process(x, a);
    six.process(x, b);
    EXPECT_EQ(a, b);
    try {
        talverno::Stream bad(12.0, 'M', 0, 0);
        ADD_FAILURE() << "a thread count of 0 was accepted";
    } catch (const talverno::Error& e) {
        EXPECT_EQ(e.code(), TALVERNO_ERR_THREADS);
    }
}

}  // namespace
