/*
 * Runs one batch row over headerless 16-bit samples: it checks Q and the files, then reads,
 * processes and writes block by block until the input ends. One Stream takes the blocks in file
 * order, and the optional SNR statistics see the same samples in native byte order. The outcome
 * goes into the record's status: each failure puts its text there and returns at once, leaving in
 * the record what was filled in so far.
 */
#include "driver/raw_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "driver/decimal.h"
#include "driver/run_statistics.h"
#include "mnru/mnru.h"
#include "talverno/talverno.hpp"

namespace talverno {

namespace {

struct file_closer {
    void operator()(std::FILE* f) const {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// The swap is its own inverse, so it serves both reading and writing. On a big-endian host 0x1234
// becomes 0x3412; going through unsigned keeps a negative sample's sign bits out of the shift.
std::int16_t swap_little(std::int16_t v) {
    if constexpr (std::endian::native == std::endian::big) {
        const auto u = static_cast<std::uint16_t>(v);
        return static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
    }
    return v;
}

}  // namespace

void run_raw_row(const batch_row& row, const std::string& write_path, run_record& record,
                 bool measure) {
    const float q = static_cast<float>(parse_decimal(row.q_text.c_str()));
    record.q = q;
    // A finite Q can still give an infinite noise gain: at Q = -7000 the power is 10^350, beyond a
    // double.
    if (!std::isfinite(q) ||
        !std::isfinite(std::pow(10.0, static_cast<double>(q) * -0.05) * NOISE_GAIN_REF)) {
        record.status = "Q out of range: " + row.q_text;
        return;
    }
    file_ptr input(std::fopen(row.input.c_str(), "rb"));
    struct stat input_info {};
    if (!input || ::fstat(::fileno(input.get()), &input_info) != 0 || S_ISDIR(input_info.st_mode)) {
        record.status = "can't open input file: " + row.input;
        return;
    }
    // Seeking to the end gives the size, so an input that can't seek, such as a pipe, fails here.
    long size = -1;
    if (std::fseek(input.get(), 0L, SEEK_END) != 0 || (size = std::ftell(input.get())) == -1L ||
        std::fseek(input.get(), 0L, SEEK_SET) != 0) {
        record.status = "can't measure input file: " + row.input;
        return;
    }
    // Device and inode also match links and other spellings of one path. This has to precede the
    // "wb" open, which empties an existing file. An output that doesn't exist yet passes.
    struct stat output_info {};
    if (::stat(row.output.c_str(), &output_info) == 0 && output_info.st_dev == input_info.st_dev &&
        output_info.st_ino == input_info.st_ino) {
        record.status = "input and output are the same file: " + row.output;
        return;
    }
    file_ptr output(std::fopen(write_path.c_str(), "wb"));
    if (!output) {
        record.status = "can't open output file: " + row.output;
        return;
    }
    record.input_format = "RAW";
    record.input_encoding = "PCM_16";
    record.rate = 48000;
    record.channels = 1;
    // An odd last byte is no frame: 5 bytes count as 2, and fread likewise yields only whole
    // samples.
    record.frames = size / 2;
    record.resampled = false;

    // Stream buffers as large as the program's.
    std::vector<char> input_buffer(1 << 16), output_buffer(1 << 16);
    std::setvbuf(input.get(), input_buffer.data(), _IOFBF, input_buffer.size());
    std::setvbuf(output.get(), output_buffer.data(), _IOFBF, output_buffer.size());

    Stream stream(static_cast<double>(q), row.mode, row.seed);
    snr_statistics stats(row.mode, 1);
    constexpr std::size_t BLOCK = 8192;
    std::vector<std::int16_t> in(BLOCK), out(BLOCK);
    std::vector<double> x(BLOCK), y(BLOCK);
    for (;;) {
        const std::size_t got = std::fread(in.data(), sizeof(std::int16_t), BLOCK, input.get());
        // A short count means either the end or an error, and only ferror tells them apart.
        if (got < BLOCK && std::ferror(input.get()) != 0) {
            record.status = "can't read input file: " + row.input;
            return;
        }
        if (got == 0) {
            break;
        }
        for (std::size_t i = 0; i < got; ++i) {
            in[i] = swap_little(in[i]);
        }
        stream.process(std::span<const std::int16_t>(in.data(), got),
                       std::span<std::int16_t>(out.data(), got));
        // Measured before the swap below, while out still holds native values.
        if (measure) {
            for (std::size_t i = 0; i < got; ++i) {
                x[i] = in[i];
                y[i] = out[i];
            }
            stats.add(0, x.data(), y.data(), got);
        }
        for (std::size_t i = 0; i < got; ++i) {
            out[i] = swap_little(out[i]);
        }
        if (std::fwrite(out.data(), sizeof(std::int16_t), got, output.get()) != got) {
            record.status = "can't write output file: " + row.output;
            return;
        }
    }
    // Buffered data may fail only here. release() keeps file_ptr from closing the file a second
    // time; if the flush fails, file_ptr still owns it and closes it.
    if (std::fflush(output.get()) != 0 || std::fclose(output.release()) != 0) {
        record.status = "can't write output file: " + row.output;
        return;
    }
    if (measure) {
        record.snr_db = stats.snr_db();
    }
    record.status = "ok";
}

}  // namespace talverno
