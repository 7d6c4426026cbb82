// Writes a stream's noise as raw native float32, for tools/seed_correlation.py:
// the Gaussian values before gain and filters, or with --table the 8192
// entries of the Gaussian table the stream builds.
//
//   talverno_gaussian_dump SEED COUNT [OUT]    COUNT values of seed SEED
//   talverno_gaussian_dump --table SEED [OUT]  the table of seed SEED
//
// OUT defaults to standard output.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mnru/stream.h"
#include "mnru/test_seams.h"
#include "talverno/talverno.h"

namespace {

// Returns 2 so that main can end with "return usage()". Status 2 marks bad arguments; main uses 1
// for a stream or file that failed.
int usage() {
    std::fprintf(stderr,
                 "usage: talverno_gaussian_dump SEED COUNT [OUT]\n"
                 "       talverno_gaussian_dump --table SEED [OUT]\n"
                 "writes float32 values to OUT (default: standard output)\n");
    return 2;
}

// Accepts plain decimal digits only. The first character is tested because strtoull itself skips
// blanks and takes a sign, so "-1" would wrap to a huge number; the test also rejects an empty
// string. A false return may leave value changed.
bool parse_u64(const char* text, unsigned long long limit, unsigned long long& value) {
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    // strtoull sets errno on overflow but doesn't clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && value <= limit;
}

}  // namespace

int main(int argc, char** argv) {
    const bool table = argc >= 2 && std::strcmp(argv[1], "--table") == 0;
    // Both forms end up accepting argc 3 or 4: "--table 7" has first = 2 and needed = 1, "7 100"
    // has first = 1 and needed = 2, and OUT adds one.
    const int first = table ? 2 : 1;
    const int needed = table ? 1 : 2;
    if (argc < first + needed || argc > first + needed + 1) {
        return usage();
    }
    unsigned long long seed = 0;
    unsigned long long count = mnru::GAUSS_TABLE_SIZE;
    if (!parse_u64(argv[first], UINT32_MAX, seed)) {
        std::fprintf(stderr, "talverno_gaussian_dump: seed '%s' is not a number 0 ... %u\n",
                     argv[first], static_cast<unsigned>(UINT32_MAX));
        return 2;
    }
    // With --table the test stops at !table, so argv[first + 1] is never parsed as a count; there
    // it may be OUT or absent. A count of 0 passes and gives an empty output.
    if (!table && !parse_u64(argv[first + 1], 1ull << 32, count)) {
        std::fprintf(stderr, "talverno_gaussian_dump: count '%s' is not a number 0 ... 2^32\n",
                     argv[first + 1]);
        return 2;
    }
    const char* out_name = argc > first + needed ? argv[first + needed] : nullptr;

    int error = 0;
    talverno_stream* st = talverno_create(0.0, 'M', static_cast<std::uint32_t>(seed), &error);
    if (st == nullptr) {
        std::fprintf(stderr, "talverno_gaussian_dump: %s\n", talverno_strerror(error));
        return 1;
    }
    // A reference to the stream's own state, valid only until talverno_destroy. Both branches
    // below therefore put the numbers in values, which outlives the stream.
    mnru::stream& core = *mnru::core_of(st);
    std::vector<float> values;
    if (table) {
        mnru::stream_draw_gaussians(core, nullptr, 0);  // builds the table, draws nothing
        values.assign(core.gauss_table, core.gauss_table + mnru::GAUSS_TABLE_SIZE);
    } else {
        values.resize(static_cast<std::size_t>(count));
        mnru::stream_draw_gaussians(core, values.data(), values.size());
    }
    talverno_destroy(st);

    std::FILE* out = out_name != nullptr ? std::fopen(out_name, "wb") : stdout;
    if (out == nullptr) {
        std::fprintf(stderr, "talverno_gaussian_dump: can't create %s: %s (check the folder)\n",
                     out_name, std::strerror(errno));
        return 1;
    }
    const bool written =
        std::fwrite(values.data(), sizeof(float), values.size(), out) == values.size();
    // Buffered data may fail to reach the disk only here, so a full fwrite alone doesn't prove
    // success. A named file is closed even after a failed write; standard output is only flushed.
    const bool closed = out_name != nullptr ? std::fclose(out) == 0 : std::fflush(out) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "talverno_gaussian_dump: can't write %s: %s (is the disk full?)\n",
                     out_name != nullptr ? out_name : "standard output", std::strerror(errno));
        return 1;
    }
    return 0;
}
