// The program as its users meet it: exact console bytes, exit status and
// output files of runs of the built binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tests/four_argument_texts.h"
#include "tests/support.h"


namespace {

using test_support::bytes_to_samples;
using test_support::file_exists;
using test_support::random_samples;
using test_support::read_file;
using test_support::run_options;
using test_support::run_program;
using test_support::run_result;
using test_support::samples_to_bytes;
using test_support::temp_dir;
using test_support::write_file;

// Whether a file name has the form of a partial file's (".NAME.talverno-partial-TAG.EXT",
// or ".NAME.*.part").
bool is_partial_file_name(const std::string& name) {
    return !name.empty() && name[0] == '.' &&
           (name.find(".talverno-partial") != std::string::npos ||
            (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0));
}

using test_support::USAGE;

const std::string CLOSING = "\n\n ==> FERTIG ! \n\n";

// Equality of two byte strings, reported by size and first difference
// rather than by content (the files are large and binary).
::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
    if (got == expected) {
        return ::testing::AssertionSuccess();
    }
    std::size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i]) {
        ++i;
    }
    const std::size_t from = i < 8 ? 0 : i - 8;
    return ::testing::AssertionFailure()
           << got.size() << " bytes instead of " << expected.size() << ", first difference at byte "
           << i << ": " << ::testing::PrintToString(got.substr(from, 40)) << " instead of "
           << ::testing::PrintToString(expected.substr(from, 40));
}

std::string format(const char* fmt, const std::string& a) {
    char buf[4096];
    std::snprintf(buf, sizeof buf, fmt, a.c_str());
    return buf;
}

std::string mode_line(char mode) {
    switch (mode) {
        case 'M':
            return "\n Mode .................. Mod-Noise";
        case 'N':
            return "\n Mode .................. Noise only";
        default:
            return "\n Mode .................. Signal only";
    }
}

std::string report(const std::string& in, const std::string& out, const std::string& q_text,
                   char mode, long long blocks) {
    char b[64];
    std::snprintf(b, sizeof b, "\n blocks ................ %5lld", blocks);
    return " Input file ............ " + in + " " + "\n Output file ........... " + out + " " +
           "\n Q ..................... " + q_text + " dB" + mode_line(mode) + b;
}

std::string counter(long long from, long long to) {
    std::string s;
    char b[32];
    for (long long c = from; c >= to; --c) {
        std::snprintf(b, sizeof b, "\b\b\b\b\b%5lld", c);
        s += b;
    }
    return s;
}

TEST(Program, WrongArgumentCountPrintsUsage) {
    temp_dir dir;
    const std::string out = dir.path("out.raw");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"in.raw", out, "10"}, {"in.raw", out, "10", "M", "extra"}}) {
        const auto r = run_program(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, USAGE);
        EXPECT_FALSE(file_exists(out));
    }
}

TEST(Program, LengthsCounterAndLoop) {
    struct length_case {
        std::size_t bytes;
        int blocks;
        std::string counter_text;
        std::size_t out_bytes;
    };
    const std::vector<length_case> cases = {
        {0, 0, "", 0},                 // empty: no counter, closing line
        {1, 0, "", 0},                 // one byte: like an empty input
        {2, 0, counter(0, 0), 2},      // one sample
        {511, 0, counter(0, 0), 510},  // odd trailing byte dropped
        {512, 1, counter(1, 1), 512},  // exactly one block
        {700, 1, counter(1, 0), 700},  // 256 + 94 samples
        {701, 1, counter(1, 0), 700},
        {1024, 2, counter(2, 1), 1024},  // the pass after the last block reads nothing
        {5000, 9, counter(9, 0), 5000},
    };
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string out = dir.path("out.raw");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string bytes = samples_to_bytes(random_samples(c.bytes / 2 + 1, 7));
        bytes.resize(c.bytes);
        write_file(in, bytes);
        const auto r = run_program({in, out, "15", "M"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, report(in, out, "15", 'M', c.blocks) + c.counter_text + CLOSING);
        EXPECT_EQ(read_file(out).size(), c.out_bytes);
    }
}

TEST(Program, HugeInputsAreCountedIn64Bits) {
    // Sparse inputs of 2^40 bytes and more, whose block counts do not fit in
    // 32 bits. A limit on the size of the files the program writes stops the
    // run: one that counts right keeps going until it fails to write beyond
    // the limit. The whole length is proved by the block loop's own test.
    struct huge_case {
        long long bytes;
        long long blocks;
    };
    constexpr long long TiB = 1LL << 40;
    constexpr long long limit = 1LL << 20;
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string out = dir.path("out.raw");
    for (const huge_case& c : {huge_case{TiB, 1LL << 31}, huge_case{TiB + 5120, (1LL << 31) + 10},
                               huge_case{2 * TiB + 2560, (1LL << 32) + 5}}) {
        SCOPED_TRACE(c.bytes);
        if (::truncate(in.c_str(), c.bytes) != 0) {
            write_file(in, "");
            if (::truncate(in.c_str(), c.bytes) != 0) {
                GTEST_SKIP() << "no sparse file of " << c.bytes << " bytes here";
            }
        }
        run_options options;
        options.file_size_limit = limit;
        const auto r = run_program({in, out, "20", "M"}, options);
        EXPECT_EQ(r.status, 1);
        const std::string start =
            report(in, out, "20", 'M', c.blocks) + counter(c.blocks, c.blocks - limit / 512 + 1);
        EXPECT_TRUE(same_bytes(r.out.substr(0, start.size()), start));
        const std::string tail = format(" can't write output file: %s \n", out);
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        EXPECT_EQ(read_file(out).size(), static_cast<std::size_t>(limit));
    }
}

TEST(Program, ModeLettersInEitherCase) {
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string out = dir.path("out.raw");
    write_file(in, samples_to_bytes(random_samples(300, 3)));
    for (const std::string letter : {"M", "m", "N", "n", "S", "s"}) {
        const auto r = run_program({in, out, "20", letter});
        EXPECT_EQ(r.status, 0);
        const char upper = static_cast<char>(letter[0] & ~0x20);
        EXPECT_EQ(r.out, report(in, out, "20", upper, 1) + counter(1, 0) + CLOSING);
    }
    // Upper and lower case give the same file.
    run_program({in, out, "20", "n"});
    const std::string lower = read_file(out);
    run_program({in, out, "20", "N"});
    EXPECT_EQ(read_file(out), lower);
}

TEST(Program, UnknownModeIsRejectedBeforeAnyFileIsOpened) {
    temp_dir dir;
    const std::string out = dir.path("out.raw");
    for (const std::string mode : {"MN", "Mod", "x", "", "mm"}) {
        const auto r = run_program({dir.path("missing.raw"), out, "10", mode});
        EXPECT_EQ(r.status, 1);
        std::string upper = mode;
        for (char& ch : upper) {
            if (ch >= 'a' && ch <= 'z') {
                ch = static_cast<char>(ch - 32);
            }
        }
        EXPECT_EQ(r.out, " unknown mode: " + upper + " (use M, N or S) \n");
        EXPECT_FALSE(file_exists(out));
    }
}

TEST(Program, QParsing) {
    struct q_case {
        std::string arg;
        std::string shown;    // the report's Q text
        std::string same_as;  // a plain spelling that must give the same output
    };
    const std::vector<q_case> cases = {
        {"abc", "0", "0"},
        {"10dB", "10", "10"},
        {" 2.5e1", "25", "25"},
        {"1d1", "10", "10"},
        {"1D+1x", "10", "10"},
        {"-5", "-5", "-5"},
        {"+.5e1", "5", "5"},
        {"5.", "5", "5"},
        {"12e", "12", "12"},
        {"12e+", "12", "12"},
        {"0x10", "0", "0"},
        {"inf", "0", "0"},
        {"nan", "0", "0"},
        {".", "0", "0"},
        {"10.1", "10.1", "10.1"},
        {"1e-5", "1e-05", "0.00001"},
        {"123456789", "1.23457e+08", "123456789"},
    };
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string out = dir.path("out.raw");
    const std::string ref = dir.path("ref.raw");
    write_file(in, samples_to_bytes(random_samples(200, 5)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        const auto r = run_program({in, out, c.arg, "N"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, report(in, out, c.shown, 'N', 0) + counter(0, 0) + CLOSING);
        run_program({in, ref, c.same_as, "N"});
        EXPECT_EQ(read_file(out), read_file(ref));
    }
    // 10.1 reaches the processor in single precision: same as its float spelling.
    run_program({in, out, "10.1", "N"});
    run_program({in, ref, "10.1000003814697265625", "N"});
    EXPECT_EQ(read_file(out), read_file(ref));
}

TEST(Program, QOutOfRangeIsRejectedBeforeAnyFileIsOpened) {
    temp_dir dir;
    const std::string out = dir.path("out.raw");
    for (const std::string q : {"1e39", "-1e39", "1e999", "-7000", "-6200"}) {
        const auto r = run_program({dir.path("missing.raw"), out, q, "M"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, " Q out of range: " + q + " \n");
        EXPECT_FALSE(file_exists(out));
    }
    // Large but finite gains are accepted, and a huge positive Q only silences the noise.
    write_file(dir.path("in.raw"), samples_to_bytes(random_samples(10, 1)));
    EXPECT_EQ(run_program({dir.path("in.raw"), out, "-6000", "M"}).status, 0);
    EXPECT_EQ(run_program({dir.path("in.raw"), out, "1e30", "M"}).status, 0);
}

TEST(Program, OpenFailures) {
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    write_file(in, samples_to_bytes(random_samples(10, 1)));
    {
        const std::string missing = dir.path("missing.raw");
        const std::string out = dir.path("out.raw");
        const auto r = run_program({missing, out, "10", "M"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, format(" can't open input file: %s \n", missing));
        EXPECT_FALSE(file_exists(out));  // the input is opened first
    }
    {
        const std::string out = dir.path("out.raw");
        const auto r = run_program({dir.path(""), out, "10", "M"});  // a directory
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, format(" can't open input file: %s \n", dir.path("")));
        EXPECT_FALSE(file_exists(out));
    }
    {
        const std::string out = dir.path("no/such/folder.raw");
        const auto r = run_program({in, out, "10", "M"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, format(" can't open output file: %s \n", out));
    }
}

TEST(Program, UnmeasurableInputLeavesTheOutputAlone) {
    temp_dir dir;
    const std::string out = dir.path("out.raw");
    write_file(out, "keep me");
    const auto r =
        run_program({"/dev/stdin", out, "10", "M"}, test_support::stdin_kind::empty_pipe);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, " can't measure input file: /dev/stdin \n");
    EXPECT_EQ(read_file(out), "keep me");
}

TEST(Program, SameFileIsRefusedAndLeftUntouched) {
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string content = samples_to_bytes(random_samples(1000, 9));
    write_file(in, content);
    ASSERT_EQ(::link(in.c_str(), dir.path("hard.raw").c_str()), 0);
    ASSERT_EQ(::symlink(in.c_str(), dir.path("soft.raw").c_str()), 0);
    for (const std::string& out :
         {in, dir.path("hard.raw"), dir.path("soft.raw"), dir.path(".") + "/in.raw"}) {
        const auto r = run_program({in, out, "10", "M"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, format(" input and output are the same file: %s \n", out));
        EXPECT_EQ(read_file(in), content);
    }
}

TEST(Program, WriteFailureIsReported) {
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    // A small output fails when it is flushed at the end, a large one while writing.
    for (std::size_t n : {100u, 100000u}) {
        write_file(in, samples_to_bytes(random_samples(n, 2)));
        const auto r = run_program({in, "/dev/full", "10", "M"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find(CLOSING), std::string::npos);
        const std::string tail = " can't write output file: /dev/full \n";
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    }
}

// A run of the program with standard output on `out_fd` and standard
// error on a socket that keeps each write a message of its own: the text,
// and how many writes it took.
struct counted_run {
    int status = -1;  // exit status, or 1000 + the signal that ended it
    std::string err;
    int writes = 0;
};

counted_run run_counting_stderr(const std::vector<std::string>& args, int out_fd) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(sv[1], STDERR_FILENO);
        ::close(sv[0]);
        ::close(sv[1]);
        std::signal(SIGPIPE, SIG_DFL);
        test_support::exec_program(args);
        ::_exit(127);
    }
    ::close(sv[1]);
    counted_run r;
    char buf[1 << 16];
    for (ssize_t n; (n = ::recv(sv[0], buf, sizeof buf, 0)) > 0;) {
        r.err.append(buf, static_cast<std::size_t>(n));
        ++r.writes;
    }
    ::close(sv[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
    return r;
}

// With the output on standard output, the texts go to standard error,
// which C leaves unbuffered: the block counter's texts are held back and
// written many at once, and the bytes are the same as text by text, also
// when the run ends at a write of the audio (an error, or a closed pipe's
// signal) after the counter texts written before it.
TEST(Program, CounterOnStandardErrorInFewWrites) {
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const long long blocks = 3000;
    write_file(in, samples_to_bytes(random_samples(blocks * 256 + 100, 4)));
    const std::string head = report(in, "-", "20", 'M', blocks);
    {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        const auto r = run_counting_stderr({in, "-", "20", "M"}, null_fd);
        ::close(null_fd);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(same_bytes(r.err, head + counter(blocks, 0) + CLOSING));
        // One write a block's text (3001) before; now one for each 64 KiB of
        // audio handed to the system and a few more.
        EXPECT_LT(r.writes, 60);
    }
    // The audio's first 64 KiB (128 blocks) are held by the output's stream;
    // its first write fails or ends the process, after 128 counter texts.
    {
        const int full = ::open("/dev/full", O_WRONLY);
        const auto r = run_counting_stderr({in, "-", "20", "M"}, full);
        ::close(full);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes(r.err, head + counter(blocks, blocks - 127) +
                                          " can't write output file: - \n"));
    }
    {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::close(p[0]);
        const auto r = run_counting_stderr({in, "-", "20", "M"}, p[1]);
        ::close(p[1]);
        EXPECT_EQ(r.status, 1000 + SIGPIPE);
        EXPECT_TRUE(same_bytes(r.err, head + counter(blocks, blocks - 127)));
    }
}

TEST(Program, ReadErrorIsReported) {
    // Reading this file fails with EINVAL, though it opens and seeks.
    const std::string in = "/proc/self/clear_refs";
    if (FILE* f = std::fopen(in.c_str(), "rb")) {
        std::fclose(f);
    } else {
        GTEST_SKIP() << "no readable-open file with failing reads here";
    }
    temp_dir dir;
    const std::string out = dir.path("out.raw");
    const auto r = run_program({in, out, "10", "M"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, report(in, out, "10", 'M', 0) + format(" can't read input file: %s \n", in));
}

TEST(Program, ModeSIsByteIdentical) {
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string out = dir.path("out.raw");
    std::vector<std::int16_t> s = random_samples(12345, 4, 32767);
    s[0] = -32768;
    s[1] = 32767;
    write_file(in, samples_to_bytes(s));
    ASSERT_EQ(run_program({in, out, "-20", "S"}).status, 0);
    EXPECT_EQ(read_file(out), read_file(in));
}

TEST(Program, ModeNOnSilenceIsSilent) {
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string out = dir.path("out.raw");
    write_file(in, std::string(4000, '\0'));
    ASSERT_EQ(run_program({in, out, "0", "N"}).status, 0);
    EXPECT_EQ(read_file(out), std::string(4000, '\0'));
}

int round_half_away(double v) {
    return static_cast<int>(v > 0 ? v + 0.5 : v - 0.5);
}

TEST(Program, HugeQGivesTheRoundedDcRemovedInput) {
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string out = dir.path("out.raw");
    const std::vector<std::int16_t> s = random_samples(3000, 11);
    write_file(in, samples_to_bytes(s));
    ASSERT_EQ(run_program({in, out, "400", "M"}).status, 0);
    const auto got = bytes_to_samples(read_file(out));
    ASSERT_EQ(got.size(), s.size());
    double prev_in = 0.0;
    double prev_out = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double d = s[i] - prev_in + 0.985 * prev_out;
        prev_in = s[i];
        prev_out = d;
        ASSERT_EQ(got[i], round_half_away(d)) << i;
    }
}

TEST(Program, LoudOutputSaturatesInsteadOfWrapping) {
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string out = dir.path("out.raw");
    write_file(in, samples_to_bytes(random_samples(20000, 12, 30000)));
    ASSERT_EQ(run_program({in, out, "-40", "M"}).status, 0);
    std::size_t rails = 0;
    const auto got = bytes_to_samples(read_file(out));
    for (std::int16_t v : got) {
        rails += (v == 32767 || v == -32768) ? 1 : 0;
    }
    // With Q = -40 dB nearly every value is far beyond full scale; wrapped
    // values would almost never land on the rails.
    EXPECT_GT(rails, got.size() * 9 / 10);
}

TEST(Program, RunsAreRepeatable) {
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    write_file(in, samples_to_bytes(random_samples(50001, 13)));
    ASSERT_EQ(run_program({in, dir.path("a.raw"), "12.5", "M"}).status, 0);
    ASSERT_EQ(run_program({in, dir.path("b.raw"), "12.5", "M"}).status, 0);
    EXPECT_EQ(read_file(dir.path("a.raw")), read_file(dir.path("b.raw")));
    EXPECT_NE(read_file(dir.path("a.raw")), read_file(in));
}

TEST(Program, ClosedStandardDescriptorsKeepTheConsoleTextOutOfTheFiles) {
    // Over 200 KB of input: the console text outgrows its stream buffer and
    // is written out while the output file is open.
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string out = dir.path("out.raw");
    write_file(in, samples_to_bytes(random_samples(150000, 17)));
    const auto normal = run_program({in, out, "20", "M"});
    ASSERT_EQ(normal.status, 0);
    const std::string expected = read_file(out);
    for (const std::vector<int>& closed :
         std::vector<std::vector<int>>{{0, 1}, {1}, {0}, {2}, {0, 2}, {1, 2}, {0, 1, 2}}) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        std::remove(out.c_str());
        run_options options;
        options.closed = closed;
        const auto r = run_program({in, out, "20", "M"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(same_bytes(read_file(out), expected));
        EXPECT_TRUE(same_bytes(read_file(in), samples_to_bytes(random_samples(150000, 17))));
        const bool console_open = std::find(closed.begin(), closed.end(), 1) == closed.end();
        EXPECT_EQ(r.out, console_open ? normal.out : "");
    }
}

TEST(Program, AllocationFailureAtEveryPoint) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the shim cannot be preloaded ahead of AddressSanitizer";
#endif
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string out = dir.path("out.raw");
    write_file(in, samples_to_bytes(random_samples(1000, 23)));
    const std::string old_output = "an earlier output";
    // A Q of many digits, on the parser's longest path.
    for (const std::string q : {"20", "20.0000000000000000000000001"}) {
        SCOPED_TRACE(q);
        const auto normal = run_program({in, out, q, "M"});
        ASSERT_EQ(normal.status, 0);
        const std::string normal_output = read_file(out);
        // The n-th allocation after main fails, for each n up to the first
        // beyond the run's last allocation.
        const int failed_runs = test_support::each_allocation_failure(
            {in, out, q, "M"}, 1000, [&](int) { write_file(out, old_output); },
            [&](int, const run_result& r, bool failed) {
                ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
                if (!failed || r.status == 0) {
                    // No n-th allocation, or one the C library does without (an
                    // unbuffered console): a complete run.
                    EXPECT_EQ(r.status, 0);
                    EXPECT_EQ(r.out, normal.out);
                    EXPECT_EQ(read_file(out), normal_output);
                    return;
                }
                if (r.out == report(in, out, "20", 'M', 3) + " can't allocate memory \n") {
                    return;  // the processor's buffers, after the output was opened
                }
                // Reading the command line, opening the input, setting up the
                // streams, opening the output: the earlier output is still there.
                EXPECT_TRUE(r.out == format(" can't open input file: %s \n", in) ||
                            r.out == format(" can't open output file: %s \n", out) ||
                            r.out == " can't allocate memory \n")
                    << r.out;
                EXPECT_EQ(read_file(out), old_output);
            });
        EXPECT_GT(failed_runs, 0);
    }
}

// The same with --report: the report file's writer and the option parser
// run out of memory too. Status 0 or 1, never an abort, never a temporary
// file left; a run that fails keeps the earlier output and says why, and its
// report line says the same (or the run says that the line was lost).
TEST(Program, AllocationFailureAtEveryPointWithAReport) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the shim cannot be preloaded ahead of AddressSanitizer";
#endif
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string out = dir.path("out.wav");
    const std::string rep = dir.path("r.jsonl");
    write_file(in, samples_to_bytes(random_samples(1000, 29)));
    const std::vector<std::string> args = {"--report", rep, in, out, "20", "M"};
    const auto normal = run_program(args);
    ASSERT_EQ(normal.status, 0);
    const std::string normal_output = read_file(out);
    const std::string old_output = "an earlier output";
    const std::string lost = format(" can't write report file: %s (can't allocate memory) \n", rep);
    const int failed_runs = test_support::each_allocation_failure(args, 2000, [&](int) {
        write_file(out, old_output);
        std::remove(rep.c_str());
    }, [&](int, const run_result& r, bool failed) {
        ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
        for (const auto& e : std::filesystem::directory_iterator(dir.path(""))) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "in.raw" || name == "out.wav" || name == "r.jsonl") << name;
        }
        if (!failed || r.status == 0) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, normal.out);
            EXPECT_EQ(read_file(out), normal_output);
            ASSERT_TRUE(file_exists(rep));
            EXPECT_EQ(nlohmann::json::parse(read_file(rep))["status"], "ok");
            return;
        }
        std::string text = r.out;
        const bool report_lost = text.size() > lost.size() &&
                                 text.compare(text.size() - lost.size(), lost.size(), lost) == 0;
        if (report_lost) {
            text.resize(text.size() - lost.size());
        }
        if (text == normal.out) {
            // A complete run whose line could not be made.
            EXPECT_TRUE(report_lost);
            EXPECT_EQ(read_file(out), normal_output);
            return;
        }
        // What was printed until then, and why it stopped: the program's
        // text, the C library's (no FILE for the input), libsndfile's.
        const std::size_t last = text.rfind(" can't ");
        ASSERT_NE(last, std::string::npos) << r.out;
        const std::string why = text.substr(last);
        EXPECT_EQ(normal.out.compare(0, last, text, 0, last), 0) << r.out;
        EXPECT_TRUE(why == " can't allocate memory \n" || why == format(" can't open input file: %s \n", in) ||
                    why == format(" can't open report file: %s (can't allocate memory) \n", rep) ||
                    why.find("Internal malloc () failed.") != std::string::npos)
            << why;
        EXPECT_EQ(read_file(out), old_output);
        // The report's line says the same, unless the run never started
        // (nothing printed before) or its line was lost (and the run says so).
        const std::string report_text = file_exists(rep) ? read_file(rep) : "";
        if (report_text.empty()) {
            EXPECT_TRUE(report_lost || text == why) << r.out;
        } else {
            EXPECT_FALSE(report_lost);
            const auto line = nlohmann::json::parse(report_text);
            std::string said = " ";
            said += line["status"].get<std::string>();
            said += " \n";
            EXPECT_EQ(said, why);
        }
    });
    EXPECT_GT(failed_runs, 0);
}

namespace {

// The built program with its n-th allocation failing (none for n = 0), its
// standard output and error both captured (in files named from `scratch`).
run_result run_capturing_both(const std::vector<std::string>& args, int n,
                              const std::string& marker, test_support::allocation_failures which,
                              const std::string& scratch) {
    return test_support::started_program(args, "", scratch,
                                         test_support::failing_allocation(n, marker, which))
        .wait();
}

}  // namespace

// The command-line library makes constant objects before main, and they
// allocate. Memory that runs out then ends the run as memory that runs out
// while the command line is read: status 1 and the form's text, nothing
// written, never an abort. Each allocation before main fails in turn.
TEST(Program, AllocationFailureBeforeMain) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the shim cannot be preloaded ahead of AddressSanitizer";
#endif
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    write_file(in, samples_to_bytes(random_samples(1000, 41)));
    const std::string out = dir.path("out.wav");
    const std::string manifest = dir.path("m.csv");
    write_file(manifest, "input,output,q,mode\n" + in + "," + out + ",20,M\n");
    const std::string single = " can't allocate memory \n";
    const std::string batch = "can't allocate memory\n";
    const struct {
        std::vector<std::string> args;
        const std::string& text;
    } cases[] = {
        {{in, out, "20", "M"}, single},
        {{in, out, "20.0000000000000000000000001", "n"}, single},
        {{"--format", "flac", in, out, "20", "M"}, single},
        {{"--format", "m4a", "--report", dir.path("r.jsonl"), in, out, "20", "M"}, single},
        {{"--seed", "x", in, out, "20", "M"}, single},
        {{"--help"}, single},
        {{"--version"}, single},
        {{"--batch", manifest}, batch},
        {{"--conditions", "5,10", in, "--out-dir", dir.path("od"), "--mode", "M"}, batch},
    };
    const std::string marker = dir.path("failed");
    const std::string old_output = "an earlier output";
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        int points = 0;
        for (int n = 1; n <= 1000; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
            std::remove(marker.c_str());
            write_file(out, old_output);
            const run_result r =
                run_capturing_both(c.args, n, marker, {.before_main = true}, dir.path("run"));
            if (!file_exists(marker) || read_file(marker) != "before main") {
                break;  // the allocations from main on: the tests above
            }
            ++points;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, c.text);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(out), old_output);
            EXPECT_FALSE(file_exists(dir.path("od")));
            EXPECT_FALSE(file_exists(dir.path("r.jsonl")));
        }
        EXPECT_GT(points, 0);
    }
}

// Output to a stream goes through a thread that gathers it into blocks
// (every Ogg stream, any output to a pipe). With each C++ allocation failing
// in turn, also the thread's, the run ends with status 0, or 1 and the
// reason, never an abort. (Only operator new fails here: libvorbis does not
// check every malloc of its own.)
TEST(Program, AllocationFailureWritingAStream) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the shim cannot be preloaded ahead of AddressSanitizer";
#endif
    temp_dir dir;
    const std::string in = dir.path("in.wav");
    test_support::write_audio(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1,
                              random_samples(9600, 43, 8000));
    const std::string marker = dir.path("failed");
    for (const char* kind : {"ogg", "opus"}) {
        for (const std::string out : {"/dev/null", "-"}) {
            SCOPED_TRACE(std::string(kind) + " to " + out);
            const std::vector<std::string> args = {"--format", kind, in, out, "20", "M"};
            const auto normal = run_capturing_both(args, 0, marker, {}, dir.path("run"));
            ASSERT_EQ(normal.status, 0) << normal.out << normal.err;
            // The texts go to standard error when the audio goes to standard output.
            const std::string normal_text = out == "-" ? normal.err : normal.out;
            int failed_runs = 0;
            for (int n = 1; n <= 3000; ++n) {
                SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
                std::remove(marker.c_str());
                const auto r = run_capturing_both(args, n, marker, {.new_only = true}, dir.path("run"));
                ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
                const std::string& text = out == "-" ? r.err : r.out;
                if (!file_exists(marker) || r.status == 0) {
                    EXPECT_EQ(r.status, 0);
                    EXPECT_EQ(text, normal_text);
                    if (!file_exists(marker)) {
                        break;
                    }
                    continue;
                }
                ++failed_runs;
                if (out == "-" && r.err.empty()) {
                    // While the command line is read, before the output is known,
                    // the text goes to standard output.
                    EXPECT_EQ(r.out, " can't allocate memory \n");
                    continue;
                }
                EXPECT_EQ(r.err, out == "-" ? text : "");
                const std::string why = text.substr(std::min(text.rfind(" can't"), text.size()));
                EXPECT_TRUE(why == " can't allocate memory \n" ||
                            why == format(" can't open input file: %s \n", in) ||
                            why.find("(can't allocate memory)") != std::string::npos)
                    << text;
            }
            EXPECT_GT(failed_runs, 0);
        }
    }
}

// An input from a pipe goes through a thread that feeds libsndfile, an Ogg
// stream through a check of its pages beside it (on the feeding thread for a
// pipe), and a stream of many threads has helpers that filter its noise
// (the first filtering makes a shared plan; a level target makes the helpers
// filter first). With each allocation failing in turn the run ends with status
// 0, or 1 and the reason with the earlier output kept, never an abort. Ogg
// inputs with operator new alone failing (libvorbis does not check every
// malloc of its own); the WAV input with every allocation, and then a crash
// inside libsndfile's sf_open, which does not check all of its own either,
// keeps the earlier output too.
TEST(Program, AllocationFailureReadingAPipeOrAnOggStream) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the shim cannot be preloaded ahead of AddressSanitizer";
#endif
    temp_dir dir;
    const std::string wav = dir.path("in.wav");
    test_support::write_audio(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1,
                              random_samples(9600, 47, 8000));
    const std::string ogg = dir.path("in.ogg");
    ASSERT_EQ(run_program({"--quiet", wav, ogg, "20", "S"}).status, 0);
    const std::string out = dir.path("out.wav");
    const std::string old_output = "an earlier output";
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string input;  // "-": the file's bytes come through a pipe
        std::string file;
        bool new_only;
    } cases[] = {
        {"WAV through a pipe", {}, "-", wav, false},
        {"Ogg through a pipe", {}, "-", ogg, true},
        {"Ogg file", {}, ogg, ogg, true},
#if !defined(TALVERNO_PLAIN_PROCESSOR)  // one stream per process there, and no helpers
        {"three threads and a level", {"--threads", "3", "--level", "-20"}, wav, wav, true},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--quiet"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {c.input, out, "20", "M"});
        run_options options;
        if (c.input == "-") {
            options.in = test_support::stdin_kind::pipe_of_bytes;
            options.stdin_bytes = read_file(c.file);
        }
        const auto normal = run_program(args, options);
        ASSERT_EQ(normal.status, 0) << normal.out;
        const std::string normal_output = read_file(out);
        int crashes = 0;
        const int failed_runs = test_support::each_allocation_failure(
            args, 3000, [&](int) { write_file(out, old_output); },
            [&](int, const run_result& r, bool failed) {
                if (!c.new_only && r.status == 1000 + SIGSEGV) {
                    EXPECT_EQ(read_file(out), old_output);
                    ++crashes;
                    return;
                }
                ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out;
                if (!failed || r.status == 0) {
                    EXPECT_EQ(r.status, 0);
                    EXPECT_EQ(r.out, normal.out);
                    EXPECT_TRUE(read_file(out) == normal_output);
                    return;
                }
                EXPECT_EQ(read_file(out), old_output);
                const std::string why = r.out.substr(std::min(r.out.rfind(" can't"), r.out.size()));
                EXPECT_TRUE(why == " can't allocate memory \n" ||
                            why.find("can't allocate memory") != std::string::npos ||
                            why.find("Internal malloc () failed.") != std::string::npos ||
                            why == format(" can't open input file: %s \n", c.input) ||
                            why == " can't read audio file: - (can't set up reading from the pipe) \n" ||
                            why == " can't start a thread \n")
                    << r.out;
            },
            {.new_only = c.new_only}, options);
        EXPECT_GT(failed_runs, 0);
        std::printf("%s: %d runs with a failed allocation, %d crashed in libsndfile\n", c.name,
                    failed_runs, crashes);
    }
}

// A run into FLAC with an allocation failing at every point: status 0 or 1,
// or a crash inside libsndfile, which does not check every allocation
// (libsndfile 1.2.0's flac_open uses its calloc unchecked): then the earlier
// output is still there, and the next run beside it removes the partial file
// the crash left.
TEST(Program, AllocationFailureWritingFlacLeavesNoPartialFileBehind) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the shim cannot be preloaded ahead of AddressSanitizer";
#endif
    temp_dir dir;
    const std::string in = dir.path("in.wav");
    test_support::write_audio(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1,
                              random_samples(9600, 37, 8000));
    const std::string old_output = "an earlier output";
    for (const char* name : {"out.flac"}) {
        SCOPED_TRACE(name);
        const std::string out = dir.path(name);
        const std::vector<std::string> args = {"--quiet", in, out, "20", "M"};
        const auto normal = run_program(args);
        ASSERT_EQ(normal.status, 0) << normal.out;
        const std::string normal_output = read_file(out);
        auto partials = [&] {
            int n = 0;
            for (const auto& e : std::filesystem::directory_iterator(dir.path(""))) {
                n += is_partial_file_name(e.path().filename().string());
            }
            return n;
        };
        int crashes = 0;
        const int failed_runs = test_support::each_allocation_failure(
            args, 3000, [&](int) { write_file(out, old_output); },
            [&](int n, const run_result& r, bool failed) {
                SCOPED_TRACE(n);
                if (r.status >= 1000) {
                    EXPECT_TRUE(r.status == 1000 + SIGSEGV || r.status == 1000 + SIGBUS) << r.status;
                    EXPECT_EQ(read_file(out), old_output);
                    ++crashes;
                    // The next run removes what the crash left, and writes.
                    const auto next = run_program(args);
                    EXPECT_EQ(next.status, 0);
                    EXPECT_EQ(partials(), 0);
                    EXPECT_TRUE(read_file(out) == normal_output);
                    return;
                }
                ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
                EXPECT_EQ(partials(), 0);
                if (!failed || r.status == 0) {
                    EXPECT_TRUE(read_file(out) == normal_output);
                    return;
                }
                EXPECT_NE(r.out.find(" can't"), std::string::npos) << r.out;
                EXPECT_EQ(read_file(out), old_output);
            });
        EXPECT_GT(failed_runs, 0);
        std::printf("%s: %d runs with a failed allocation, %d crashed in a library\n", name,
                    failed_runs, crashes);
    }
}

// A report is never appended to the run's input or output (into its audio,
// or lost by the rename of the new output over it): refused before anything
// is touched, through links and hard links too, and for an output that does
// not exist yet by its resolved folder and name.
TEST(Program, ReportIsNeitherTheInputNorTheOutput) {
    temp_dir dir;
    const std::string in = dir.path("in.raw");
    const std::string in_bytes = samples_to_bytes(random_samples(1000, 31));
    const std::string old_output = "an earlier output";
    ASSERT_EQ(::symlink(in.c_str(), dir.path("in-link.raw").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path("").c_str(), dir.path("here").c_str()), 0);  // a folder link
    struct refusal {
        const char* what;
        std::string report, output;
        bool output_exists;
        const char* text;  // %s: the report's name
    };
    const std::vector<refusal> cases = {
        {"the input", in, dir.path("o.raw"), false, " report and input are the same file: %s \n"},
        {"the input through a link", dir.path("in-link.raw"), dir.path("o.raw"), false,
         " report and input are the same file: %s \n"},
        {"the input, a hard link", dir.path("in-hard.raw"), dir.path("o.raw"), false,
         " report and input are the same file: %s \n"},
        {"a headerless output", dir.path("o.raw"), dir.path("o.raw"), true,
         " report and output are the same file: %s \n"},
        {"a WAV output, a hard link", dir.path("o-hard.wav"), dir.path("o.wav"), true,
         " report and output are the same file: %s \n"},
        {"a WAV output not made yet", dir.path("here/o.wav"), dir.path("o.wav"), false,
         " report and output are the same file: %s \n"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(in, in_bytes);
        for (const char* name : {"o.raw", "o.wav", "o-hard.wav", "in-hard.raw"}) {
            std::remove(dir.path(name).c_str());
        }
        ASSERT_EQ(::link(in.c_str(), dir.path("in-hard.raw").c_str()), 0);
        if (c.output_exists) {
            write_file(c.output, old_output);
            ASSERT_EQ(::link(c.output.c_str(), dir.path("o-hard.wav").c_str()), 0);
        }
        const auto r = run_program({"--report", c.report, in, c.output, "20", "M"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, format(c.text, c.report));
        EXPECT_EQ(read_file(in), in_bytes);
        if (c.output_exists) {
            EXPECT_EQ(read_file(c.output), old_output);
        } else {
            EXPECT_FALSE(file_exists(c.output));
        }
    }
    // The output on standard output and the report on /dev/stdout: the same
    // pipe, JSON among the audio. The text goes to standard error.
    write_file(in, in_bytes);
    const auto r = run_program({"--report", "/dev/stdout", in, "-", "20", "M"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Another report with the output on standard output is fine.
    const auto ok = run_program({"--report", dir.path("r.jsonl"), in, "-", "20", "M"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out.size(), in_bytes.size());
    EXPECT_EQ(nlohmann::json::parse(read_file(dir.path("r.jsonl")))["status"], "ok");
}

}  // namespace
