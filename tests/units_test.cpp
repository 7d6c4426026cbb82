// The driver's conversions: Q text to number and output values to samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "driver/decimal.h"
#include "driver/run.h"
#include "filejob/single.h"
#include "tests/failing_new.h"

namespace {

// Exact decimal digits of m * 2^e, as digits and a power of ten:
// m * 2^e = digits * 10^exponent.
struct decimal_expansion {
    // Most significant digit first and without leading zeros; empty when m is 0.
    std::string digits;
    // Zero or negative: exact_decimal copies a negative e here and writes the digits out in full
    // otherwise.
    int exponent = 0;
};

// Works by long multiplication on a vector of digits, so the result is exact however long it gets.
// For example, m = 3 and e = -2 gives 3 * 5 * 5 = 75 with exponent -2, which is 0.75.
decimal_expansion exact_decimal(std::uint64_t m, int e) {
    std::vector<int> d;  // least significant first
    for (; m != 0; m /= 10) {
        d.push_back(static_cast<int>(m % 10));
    }
    // m * 2^e is m * 2^e * 10^0 for e >= 0, and m * 5^-e * 10^e otherwise.
    const int factor = e >= 0 ? 2 : 5;
    for (int i = 0; i < (e >= 0 ? e : -e); ++i) {
        // The carry stays a single digit: with factor 5, v is at most 9 * 5 + 4 = 49, so at most 4
        // is carried on. That is why one push_back after the loop is enough.
        int carry = 0;
        for (int& digit : d) {
            const int v = digit * factor + carry;
            digit = v % 10;
            carry = v / 10;
        }
        if (carry != 0) {
            d.push_back(carry);
        }
    }
    decimal_expansion x;
    for (auto it = d.rbegin(); it != d.rend(); ++it) {
        x.digits.push_back(static_cast<char>('0' + *it));
    }
    x.exponent = e >= 0 ? 0 : e;
    return x;
}

// The table fixes where parsing stops: at the first character that can't continue the number, so
// "0x1A" gives 0 and "1,5" gives 1. An exponent without digits is dropped ("2e+" is 2), d works
// like e, and an exponent too long for an integer still ends in infinity, or in 0 when the
// mantissa is 0.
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
    // Checked by its sign bit, since -0.0 == 0.0 would let a lost sign pass the comparison above.
    EXPECT_TRUE(std::signbit(talverno::parse_decimal("-0")));
}

TEST(Decimal, LongTextsNeedNoMemory) {
    struct long_case {
        std::string text;
        double value;
    };
    // Built before allocation is made to fail, as the strings need memory themselves. The long
    // exponents cancel the long digit runs: 25 after 3000 zeros is 25 * 10^-3002, and e3001 makes
    // that 2.5.
    const std::vector<long_case> cases = {
        {"20.0000000000000000000000001", 20.0},
        {"1234567890.12345", 1234567890.12345},
        {"1" + std::string(4999, '0') + "e-4999", 1.0},
        {"0." + std::string(3000, '0') + "25e3001", 2.5},
        {"3." + std::string(2000, '3'), 10.0 / 3.0},
        {"-" + std::string(400, '9'), -std::numeric_limits<double>::infinity()},
        {"  7" + std::string(20, '0') + "d-20dB", 7.0},
    };
    for (const long_case& c : cases) {
        double value = 0.0;
        bool needed_memory = false;
        // Allocation fails just around the parser call. The flag must be cleared again before the
        // substr and the assertions below, which may allocate; hence the catch records the failure
        // in a bool instead of reporting it there.
        test_support::new_fails = true;
        try {
            value = talverno::parse_decimal(c.text.c_str());
        } catch (const std::bad_alloc&) {
            needed_memory = true;
        }
        test_support::new_fails = false;
        const std::string shown = c.text.substr(0, 40);
        EXPECT_FALSE(needed_memory) << shown;
        EXPECT_EQ(value, c.value) << shown;
    }
}

// A tie must go to the neighbour with the even last bit, while the smallest excess or shortfall
// must decide for above or below. A parser that drops digits after some fixed count would take the
// nudged texts for ties.
TEST(Decimal, LongMantissasRoundCorrectly) {
    // Exact decimal forms of values halfway between two neighbouring doubles
    // (hundreds of digits), and the same values nudged up or down by a
    // digit far beyond the digits that decide the rounding.
    struct halfway_case {
        const char* name;
        std::uint64_t m;  // the halfway value is m * 2^e
        int e;
        double below;
        double above;
        double halfway;  // the neighbour with the even last bit
    };
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double max = std::numeric_limits<double>::max();
    const double inf = std::numeric_limits<double>::infinity();
    for (const halfway_case& c : {
             // (2^53 + 1) * 2^-53 is 1 + 2^-53, midway between 1 and the next double, 1 + 2^-52.
             // In the last row the upper neighbour would be 2^1024, which a double can't hold, so
             // the tie and anything above it become infinity.
             halfway_case{"after 1", (1ull << 53) + 1, -53, 1.0, 1.0 + 0x1p-52, 1.0},
             {"0 and the least subnormal", 1, -1075, 0.0, tiny, 0.0},
             {"1 and 2 least subnormals", 3, -1075, tiny, 2 * tiny, 2 * tiny},
             {"2 and 3 least subnormals", 5, -1075, 2 * tiny, 3 * tiny, 2 * tiny},
             {"the largest double", (1ull << 54) - 1, 970, max, inf, inf},
         }) {
        SCOPED_TRACE(c.name);
        const decimal_expansion x = exact_decimal(c.m, c.e);
        struct nudged {
            std::string digits;
            int exponent;
            double value;
        };
        // Seven forms in the end: the exact tie, then one above and one below for each of the
        // three distances.
        std::vector<nudged> forms = {{x.digits, x.exponent, c.halfway}};
        for (const int extra : {5, 300, 2000}) {
            // + 10^-extra relative to the last digit, trailing zeros included
            forms.push_back(
                {x.digits + std::string(static_cast<std::size_t>(extra - 1), '0') + "1000",
                 x.exponent - extra - 3, c.above});
            // - 10^-extra: the last digit is never 0 (m is odd)
            std::string lower = x.digits;
            // With digits 75 and extra 5 this makes 7499999, which is 75 less 10^-5. A new row
            // with e >= 0 also needs an m that 5 does not divide, or the product would end in 0
            // and there would be nothing to lower.
            lower.back() = static_cast<char>(lower.back() - 1);
            forms.push_back({lower + std::string(static_cast<std::size_t>(extra), '9'),
                             x.exponent - extra, c.below});
        }
        for (const nudged& f : forms) {
            // As an integer with an exponent, and with a point after the first digit.
            const std::string integer = f.digits + "e" + std::to_string(f.exponent);
            // Moving the point behind the first digit raises the exponent by the number of digits
            // after it: 75e-2 becomes 7.5E-1.
            const int shifted = f.exponent + static_cast<int>(f.digits.size()) - 1;
            const std::string pointed =
                f.digits.substr(0, 1) + "." + f.digits.substr(1) + "E" + std::to_string(shifted);
            for (const std::string& text : {integer, pointed}) {
                // Traces the length, as the text itself can run to thousands of characters.
                SCOPED_TRACE(text.size());
                EXPECT_EQ(talverno::parse_decimal(text.c_str()), f.value);
                EXPECT_EQ(talverno::parse_decimal(("-" + text).c_str()), -f.value);
            }
        }
    }
}

// Halves go away from zero (2.5 gives 3, -0.5 gives -1), not to even. Values past either end,
// infinities included, stick at 32767 or -32768, and NaN gives 0.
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

// The text is five backspaces and the number right-aligned in five columns, so 9 gives ten
// characters. Numbers such as -10000 and 100000 need six columns and must come out whole, not cut.
TEST(Counter, SameTextAsPrintf) {
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::int64_t> values = {
        0,          1,           -1,           9,          10,          99999,      100000,
        1234567,    -9999,       -10000,       2147483647, -2147483648, 2147483648, 2147483658,
        4294967301, -4294967296, 999999999999, max - 1,    max,         min + 1,    min};
    for (const std::int64_t v : values) {
        char expected[64];
        const int n =
            std::snprintf(expected, sizeof expected, "\b\b\b\b\b%5lld", static_cast<long long>(v));
        // The buffer has to hold the longest case, the least 64-bit value: 5 backspaces and 20
        // characters.
        char got[talverno::COUNTER_TEXT_SIZE];
        const int length = talverno::format_counter(v, got);
        // Both strings are built from the returned lengths, so a wrong length fails the test even
        // when the characters agree.
        EXPECT_EQ(std::string(got, static_cast<std::size_t>(length)),
                  std::string(expected, static_cast<std::size_t>(n)))
            << v;
    }
}

}  // namespace

#include <string>
#include <vector>

#include "mnru/test_seams.h"
#include "tests/support.h"

namespace {

// Has calloc's parameters so that it can stand in for it, and fails whatever the size.
void* no_memory(std::size_t, std::size_t) {
    return nullptr;
}

// Runs the command in a child process, so the replaced calloc function ends with the child and
// can't reach later tests or the next mode.
TEST(Driver, AllocationFailureIsReported) {
    test_support::temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string out = dir.path("out.raw");
    test_support::write_file(in, std::string(1000, '\x10'));
    for (const char* mode : {"M", "S"}) {
        const auto r = test_support::run_in_child([&] {
            mnru::set_calloc_function(no_memory);
            // The strings must outlive the call and stay unchanged once argv is filled, because
            // argv holds pointers into them.
            std::vector<std::string> args = {"talverno", in, out, "10", mode};
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            return talverno::run_command(static_cast<int>(argv.size()), argv.data());
        });
        EXPECT_EQ(r.status, 1);
        const std::string tail = " can't allocate memory \n";
        // Must stop the test here: with a shorter output the subtraction below would wrap around
        // and substr would throw.
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        // The failure must not be followed or preceded by this word anywhere in the output.
        EXPECT_EQ(r.out.find("FERTIG"), std::string::npos);
    }
}

}  // namespace
