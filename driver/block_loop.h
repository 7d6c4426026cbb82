// The block loop: reads the input block by block, has each block processed
// and written, and counts the blocks on the console. The files, the
// processor and the console are reached through a block_stream, so the same
// loop runs on any input format, and tests drive it with cheap stand-ins.
#ifndef TALVERNO_BLOCK_LOOP_H
#define TALVERNO_BLOCK_LOOP_H

#include <concepts>
#include <cstdint>

#include "driver/run.h"

namespace talverno {

// What the loop needs of its surroundings; counts are in frames (samples
// of each channel; a headerless input has one channel).
template <typename S>
concept block_stream = requires(S& s, int count, bool first, std::int64_t value) {
    // Reads up to count frames for the next block; returns how many were
    // read (0 at the end of the input), or -1 after a read error.
    { s.read(count) } -> std::same_as<int>;
    // Processes the block just read (first: the first block of the run);
    // false when the processing failed (no memory, or the rate converter).
    { s.process(first, count) } -> std::same_as<bool>;
    // Writes the processed block; false when the write failed.
    { s.write(count) } -> std::same_as<bool>;
    // Shows the block counter's value.
    s.show_counter(value);
};

enum class loop_end { complete, read_failed, no_memory, write_failed };

// How the counter runs.
enum class counting {
    // Down from the block count of a measured headerless input; each read asks
    // for as many frames as the one before gave, and the loop ends after the
    // pass that shows 0 (the program's original loop).
    down,
    // Down from the block count of an input with a header, which may be an
    // estimate: blocks of BLOCK_SAMPLES frames, to the end of the input.
    down_to_end,
    // Up, the blocks done, for an input whose length is not known (a pipe):
    // blocks of BLOCK_SAMPLES frames, to the end of the input.
    up,
};

// Runs the loop over an input of `blocks` whole blocks, possibly followed by
// a shorter one (not used when counting up). Counting down, the counter
// shows `blocks` down to 1, or to 0 for the shorter block; counting up, it
// shows 1, 2, ... Stops at the first failure.
template <block_stream S>
loop_end run_blocks(std::int64_t blocks, S& stream, counting how = counting::down) {
    std::int64_t counter = how == counting::up ? 0 : blocks;
    int request = BLOCK_SAMPLES;
    bool first = true;
    for (;;) {
        const int got = stream.read(request);
        if (got < 0) {
            return loop_end::read_failed;
        }
        if (how == counting::down) {
            request = got;
        }
        if (got <= 0) {
            break;
        }
        if (!stream.process(first, got)) {
            return loop_end::no_memory;
        }
        if (!stream.write(got)) {
            return loop_end::write_failed;
        }
        first = false;
        if (how == counting::up) {
            stream.show_counter(++counter);
        } else {
            stream.show_counter(counter);
            --counter;
            if (how == counting::down && counter < 0) {
                break;
            }
        }
    }
    return loop_end::complete;
}

}  // namespace talverno

#endif
