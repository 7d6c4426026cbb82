// A headerless 16-bit file through one stream of the library, for timing
// the stream interface as a program would use it (the bundled program is
// timed by compare.py too):
//
//     talverno_stream_run IN OUT Q MODE [THREADS [CALL_SAMPLES [PIECES]]]
//
// Reads and writes CALL_SAMPLES samples (default 65536) per call; the
// samples are in the machine's byte order. Seed 0, so the output equals the
// talverno program's. PIECES 1 computes the section's values ahead in
// windows of pieces with checked seams (stream_use_seams, or the helpers'
// pipeline_use_seams), with the default settings; the same output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mnru/pipeline.h"
#include "mnru/stream.h"
#include "talverno/talverno.h"

int main(int argc, char** argv) {
    if (argc < 5 || argc > 8) {
        std::fprintf(stderr, "use: %s IN OUT Q MODE [THREADS [CALL_SAMPLES [PIECES]]]\n",
                     argv[0]);
        return 2;
    }
    const double q = static_cast<float>(std::atof(argv[3]));  // as the program holds Q
    const int threads = argc > 5 ? std::atoi(argv[5]) : 1;
    const long call = argc > 6 ? std::atol(argv[6]) : 65536;
    if (call < 1) {
        std::fprintf(stderr, "CALL_SAMPLES must be at least 1\n");
        return 2;
    }
    int error = 0;
    talverno_stream* st = talverno_create_threaded(q, argv[4][0], 0, threads, &error);
    if (st == nullptr) {
        std::fprintf(stderr, "%s\n", talverno_strerror(error));
        return 1;
    }
    if (argc > 7 && std::atoi(argv[7]) == 1) {
        mnru::stream& s = *mnru::core_of(st);
        const bool on = s.threads != nullptr
                            ? mnru::pipeline_use_seams(*s.threads, mnru::seam_settings{})
                            : mnru::stream_use_seams(s, mnru::seam_settings{});
        if (!on) {
            std::fprintf(stderr, "no memory for the windows\n");
            return 1;
        }
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[2], "wb");
    if (in == nullptr || out == nullptr) {
        std::fprintf(stderr, "can't open %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    std::vector<std::int16_t> buffer(static_cast<std::size_t>(call));
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 2, buffer.size(), in);
        if (got == 0) {
            break;
        }
        talverno_process_s16(st, buffer.data(), buffer.data(), got);
        if (std::fwrite(buffer.data(), 2, got, out) != got) {
            std::fprintf(stderr, "can't write %s\n", argv[2]);
            return 1;
        }
    }
    talverno_destroy(st);
    std::fclose(in);
    return std::fclose(out) == 0 ? 0 : 1;
}
