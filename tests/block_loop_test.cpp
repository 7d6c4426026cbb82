// The program's block loop, driven with stand-ins for the files, the
// processor and the console, so that inputs far too large to process (2^40
// bytes and more) run through the real loop in seconds.
#include "driver/block_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using talverno::loop_end;
using talverno::run_blocks;

// An input of a given length whose blocks cost nothing; it records what the
// loop asks of it. Lean, so that its state stays in registers.
struct counting_stream {
    explicit counting_stream(std::int64_t bytes) : samples_left(bytes / 2) {}
    int read(int count) {
        const int got = samples_left < count ? static_cast<int>(samples_left) : count;
        samples_left -= got;
        return got;
    }
    bool process(bool first, int) {
        if (first) {
            ++first_flags;
            first_flag_at = processed;
        }
        ++processed;
        return true;
    }
    bool write(int count) {
        samples_written += count;
        return true;
    }
    void show_counter(std::int64_t value) {
        // Without branches: a few instructions a block.
        first_shown = shown == 0 ? value : first_shown;
        steps_not_by_one += (shown != 0 && value != last_shown - 1) ? 1 : 0;
        last_shown = value;
        ++shown;
    }

    std::int64_t samples_left;  // of the input, not read yet
    std::int64_t samples_written = 0;
    std::int64_t processed = 0;    // blocks
    std::int64_t first_flags = 0;  // blocks processed as the first one
    std::int64_t first_flag_at = -1;
    std::int64_t shown = 0;  // counter values
    std::int64_t first_shown = -1;
    std::int64_t last_shown = -1;
    std::int64_t steps_not_by_one = 0;  // shown values not one below the one before
};

// Runs the loop over an input of `bytes`. Everything is inlined into this one
// function, so the stream lives in registers: about a nanosecond a block, and
// 2^32 blocks take seconds.
[[gnu::flatten, gnu::noinline]] counting_stream run_loop(std::int64_t bytes, loop_end& end) {
    counting_stream s(bytes);
    end = run_blocks(bytes / talverno::BLOCK_BYTES, s);
    return s;
}

// Ten blocks, the last one short, where the n-th read, processing or write
// (0 for the first) fails.
struct failing_stream {
    int read(int count) {
        if (reads++ == fail_read_at) {
            return -1;
        }
        const int got = samples_left < count ? samples_left : count;
        samples_left -= got;
        return got;
    }
    bool process(bool, int) { return processed++ != fail_process_at; }
    bool write(int) { return written == fail_write_at ? false : (++written, true); }
    void show_counter(std::int64_t) { ++shown; }

    int fail_read_at = -1;  // -1: none fails
    int fail_process_at = -1;
    int fail_write_at = -1;
    int samples_left = 2500;
    int reads = 0;
    int processed = 0;
    int written = 0;
    int shown = 0;
};

constexpr std::int64_t TiB = std::int64_t{1} << 40;

struct length_case {
    std::int64_t bytes;
    std::int64_t shown;  // counter values shown: first_shown down to last_shown
    std::int64_t first_shown;
    std::int64_t last_shown;
};

class BlockLoopLength : public ::testing::TestWithParam<length_case> {};

TEST_P(BlockLoopLength, CountsEveryBlockAndWritesEverySample) {
    const length_case& c = GetParam();
    loop_end end = loop_end::read_failed;
    const counting_stream r = run_loop(c.bytes, end);
    EXPECT_EQ(end, loop_end::complete);
    EXPECT_EQ(r.samples_written, c.bytes / 2);
    EXPECT_EQ(r.samples_left, 0);
    EXPECT_EQ(r.shown, c.shown);
    EXPECT_EQ(r.processed, c.shown);
    if (c.shown > 0) {
        EXPECT_EQ(r.first_shown, c.first_shown);
        EXPECT_EQ(r.last_shown, c.last_shown);
        EXPECT_EQ(r.steps_not_by_one, 0);
        EXPECT_EQ(r.first_flags, 1);
        EXPECT_EQ(r.first_flag_at, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, BlockLoopLength,
    ::testing::Values(
        length_case{0, 0, 0, 0},  // nothing to show
        length_case{1, 0, 0, 0},  // a lone byte is no sample
        length_case{2, 1, 0, 0}, length_case{511, 1, 0, 0},
        length_case{512, 1, 1, 1},    // one block, then an empty read
        length_case{700, 2, 1, 0},    // a block and a shorter one
        length_case{5000, 10, 9, 0},  // nine blocks and 392 bytes
        // 2^31 blocks: one more than a 32-bit count holds.
        length_case{TiB, std::int64_t{1} << 31, std::int64_t{1} << 31, 1},
        // 2^31 + 10 blocks: a 32-bit count reads -2147483638.
        length_case{TiB + 5120, (std::int64_t{1} << 31) + 10, (std::int64_t{1} << 31) + 10, 1},
        // 2^32 + 5 blocks and a shorter one: a 32-bit count reads 5.
        length_case{2 * TiB + 2562, (std::int64_t{1} << 32) + 6, (std::int64_t{1} << 32) + 5, 0}));

// A stream whose reads hand out a given sequence of lengths, then the end,
// and which records the requests and the counter values.
struct scripted_stream {
    std::vector<int> lengths;
    std::size_t next = 0;
    std::vector<int> requests;
    std::vector<std::int64_t> shown;
    int read(int count) {
        requests.push_back(count);
        return next < lengths.size() ? std::min(count, lengths[next++]) : 0;
    }
    bool process(bool, int) { return true; }
    bool write(int) { return true; }
    void show_counter(std::int64_t value) { shown.push_back(value); }
};

// The three ways of counting: the original loop (each request as long as the
// last read, the end after 0 is shown), a header input's estimated count
// (fixed requests, to the end), and a pipe's count upwards.
TEST(BlockLoop, CountingForms) {
    using talverno::counting;
    struct form_case {
        const char* what;
        counting how;
        std::int64_t blocks;
        std::vector<int> lengths;
        std::vector<int> requests;
        std::vector<std::int64_t> shown;
    };
    for (const form_case& c : {
             form_case{"down",
                       counting::down,
                       2,
                       {256, 256, 100, 256},
                       {256, 256, 256},
                       {2, 1, 0}},  // ends after 0, though the input goes on
             {"down, short read",
              counting::down,
              3,
              {256, 100, 256},
              {256, 256, 100, 100},
              {3, 2, 1}},  // asks for what the last read gave
             {"down to the end",
              counting::down_to_end,
              1,
              {256, 256, 100},
              {256, 256, 256, 256},
              {1, 0, -1}},  // the count was an estimate
             {"down to the end, short read",
              counting::down_to_end,
              2,
              {256, 100, 256},
              {256, 256, 256, 256},
              {2, 1, 0}},
             {"up", counting::up, 0, {256, 256, 256, 7}, {256, 256, 256, 256, 256}, {1, 2, 3, 4}},
             {"up, empty", counting::up, 0, {}, {256}, {}},
         }) {
        SCOPED_TRACE(c.what);
        scripted_stream s;
        s.lengths = c.lengths;
        EXPECT_EQ(run_blocks(c.blocks, s, c.how), loop_end::complete);
        EXPECT_EQ(s.requests, c.requests);
        EXPECT_EQ(s.shown, c.shown);
    }
}

TEST(BlockLoop, StopsAtTheFirstFailure) {
    struct failure_case {
        const char* what;
        int read_at, process_at, write_at;
        loop_end end;
        int written;  // blocks written before the failure
    };
    for (const failure_case& c : {
             failure_case{"first read", 0, -1, -1, loop_end::read_failed, 0},
             {"fourth read", 3, -1, -1, loop_end::read_failed, 3},
             {"first block's processing", -1, 0, -1, loop_end::no_memory, 0},
             {"third block's processing", -1, 2, -1, loop_end::no_memory, 2},
             {"first write", -1, -1, 0, loop_end::write_failed, 0},
             {"last block's write", -1, -1, 9, loop_end::write_failed, 9},
         }) {
        SCOPED_TRACE(c.what);
        failing_stream s;
        s.fail_read_at = c.read_at;
        s.fail_process_at = c.process_at;
        s.fail_write_at = c.write_at;
        EXPECT_EQ(run_blocks(5000 / talverno::BLOCK_BYTES, s), c.end);
        EXPECT_EQ(s.written, c.written);
        // The counter shows only blocks that were written.
        EXPECT_EQ(s.shown, c.written);
    }
}

}  // namespace
