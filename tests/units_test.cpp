// The driver's conversions: Q text to number and output values to samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "driver/decimal.h"
#include "driver/talverno.h"

namespace {

TEST(Decimal, ParsesTheLeadingDecimalNumber) {
    struct decimal_case {
        const char* text;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const decimal_case& c : {
             decimal_case{"10", 10.0},
             {"  \t\n-2.5", -2.5},
             {"+7", 7.0},
             {"10dB", 10.0},
             {"abc", 0.0},
             {"", 0.0},
             {"-", 0.0},
             {".", 0.0},
             {".5", 0.5},
             {"5.", 5.0},
             {"1e3", 1000.0},
             {"1E-3", 0.001},
             {"1d2", 100.0},
             {"1D+2", 100.0},
             {"2e", 2.0},
             {"2e+", 2.0},
             {"2ex", 2.0},
             {"0x1A", 0.0},
             {"inf", 0.0},
             {"-infinity", 0.0},
             {"nan", 0.0},
             {"0.1", 0.1},
             {"007.25", 7.25},
             {"0.000123", 0.000123},
             {"123456789012345678901234567890", 1.2345678901234568e29},
             {"1e400", inf},
             {"-1e400", -inf},
             {"1e-400", 0.0},
             {"4.9e-324", 4.9e-324},
             {"1e99999999999999999999", inf},
             {"0e999999", 0.0},
             {"1.5 2", 1.5},
             {"1,5", 1.0},
         }) {
        EXPECT_EQ(talverno::parse_decimal(c.text), c.value) << '"' << c.text << '"';
    }
    EXPECT_TRUE(std::signbit(talverno::parse_decimal("-0")));
}

TEST(Samples, RoundHalfAwayFromZeroAndSaturate) {
    struct sample_case {
        double value;
        int sample;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const sample_case& c : {
             sample_case{0.0, 0},
             {-0.0, 0},
             {0.5, 1},
             {-0.5, -1},
             {0.49, 0},
             {-0.49, 0},
             {1.5, 2},
             {-1.5, -2},
             {2.5, 3},
             {32766.5, 32767},
             {32767.4, 32767},
             {32767.5, 32767},
             {40000.0, 32767},
             {1e300, 32767},
             {inf, 32767},
             {-32767.5, -32768},
             {-32768.4, -32768},
             {-32768.5, -32768},
             {-1e300, -32768},
             {-inf, -32768},
             {std::numeric_limits<double>::quiet_NaN(), 0},
             {0.49999999999999994, 1},  // v + 0.5 rounds to 1.0 before truncation
         }) {
        EXPECT_EQ(talverno::to_sample(c.value), c.sample) << c.value;
    }
}

TEST(Counter, SameTextAsPrintf) {
    for (std::int32_t v : {0, 1, -1, 9, 10, 99999, 100000, 1234567, -9999, -10000, 2147483647,
                           static_cast<std::int32_t>(-2147483647 - 1)}) {
        char expected[64];
        const int n = std::snprintf(expected, sizeof expected, "\b\b\b\b\b%5d", v);
        char got[17];
        const int length = talverno::format_counter(v, got);
        EXPECT_EQ(std::string(got, static_cast<std::size_t>(length)),
                  std::string(expected, static_cast<std::size_t>(n)))
            << v;
    }
}

}  // namespace

#include <cstdlib>
#include <string>
#include <vector>

#include "mnru/allocation.h"
#include "tests/support.h"

namespace {

void* no_memory(std::size_t, std::size_t) {
    return nullptr;
}

TEST(Driver, AllocationFailureIsReported) {
    test_support::temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string out = dir.path("out.raw");
    test_support::write_file(in, std::string(1000, '\x10'));
    for (const char* mode : {"M", "S"}) {
        const auto r = test_support::run_in_child([&] {
            mnru::set_calloc_function(no_memory);
            std::vector<std::string> args = {"talverno", in, out, "10", mode};
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            return talverno::run(static_cast<int>(argv.size()), argv.data());
        });
        EXPECT_EQ(r.status, 1);
        const std::string tail = " can't allocate memory \n";
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        EXPECT_EQ(r.out.find("FERTIG"), std::string::npos);
    }
}

}  // namespace
