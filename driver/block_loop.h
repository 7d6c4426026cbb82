// The block loop: reads the input block by block, has each block processed
// and written, and counts the blocks down on the console. The files, the
// processor and the console are reached through a block_stream, so the same
// loop runs on any input format, and tests drive it with cheap stand-ins.
#ifndef TALVERNO_BLOCK_LOOP_H
#define TALVERNO_BLOCK_LOOP_H

#include <concepts>
#include <cstdint>

#include "driver/talverno.h"

namespace talverno {

// What the loop needs of its surroundings; counts are in samples.
template <typename S>
concept block_stream = requires(S& s, int count, bool first, std::int64_t value) {
    // Reads up to count samples for the next block; returns how many were
    // read (0 at the end of the input), or -1 after a read error.
    { s.read(count) } -> std::same_as<int>;
    // Processes the block just read (first: the first block of the run);
    // false when the processor could not get its memory.
    { s.process(first, count) } -> std::same_as<bool>;
    // Writes the processed block; false when the write failed.
    { s.write(count) } -> std::same_as<bool>;
    // Shows the block counter's value.
    s.show_counter(value);
};

enum class loop_end { complete, read_failed, no_memory, write_failed };

// Runs the loop over an input of `blocks` whole blocks of BLOCK_BYTES,
// possibly followed by a shorter one, counting from `blocks` down to 1, or
// to 0 for the shorter block. Stops at the first failure.
template <block_stream S>
loop_end run_blocks(std::int64_t blocks, S& stream) {
    std::int64_t counter = blocks;
    int request = BLOCK_SAMPLES;
    bool first = true;
    do {
        const int got = stream.read(request);
        if (got < 0) {
            return loop_end::read_failed;
        }
        request = got;
        if (request <= 0) {
            break;
        }
        if (!stream.process(first, request)) {
            return loop_end::no_memory;
        }
        if (!stream.write(request)) {
            return loop_end::write_failed;
        }
        first = false;
        stream.show_counter(counter);
        --counter;
    } while (counter >= 0);
    return loop_end::complete;
}

}  // namespace talverno

#endif
