// Thread scaling of the stream interface: N streams on N threads at once,
// each degrading the same length of 16-bit audio (the bundled speech sample
// repeated) with talverno_process_s16 in calls of 4096 samples, mode M,
// Q = 20 dB, stream i with seed i, through the shared library.
//
// The configurations alternate round by round (the order rotates each
// round), after one warm-up round. Printed per configuration, as medians
// over the rounds: the wall time from the common start to the last thread's
// end; the aggregate throughput, all N streams' samples over that wall time;
// one stream's throughput over its own processing time (near the one-thread
// figure when the streams do not slow each other down); and the aggregate's
// ratio to the same round's run of the first configuration, with its range.
//
//   talverno_threads [--seconds S] [--rounds R] [--threads 1,2,4,8] [--input FILE]
//
// Defaults: 10 s per stream, 15 rounds, 1, 2, 4 and 8 threads, the sample.
// On a shared or virtual machine one core's speed changes from run to run
// with the load beside it; that shows as spread in the ratios, and in the
// one-thread figure between invocations: run it more than once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "talverno/talverno.h"

#ifndef TALVERNO_SAMPLE
#error "TALVERNO_SAMPLE must come from the build"
#endif

namespace {

constexpr std::size_t CALL = 4096;
constexpr std::size_t RATE = 48000;

using clock_type = std::chrono::steady_clock;

struct options {
    double seconds = 10.0;
    int rounds = 15;
    std::vector<int> threads{1, 2, 4, 8};
    std::string input = TALVERNO_SAMPLE;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "talverno_threads: %s\n"
                 "usage: talverno_threads [--seconds S] [--rounds R] [--threads 1,2,4,8] "
                 "[--input FILE]\n",
                 why);
    std::exit(2);
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage(("missing value after " + arg).c_str());
        }
        const char* value = argv[++i];
        char* end = nullptr;
        if (arg == "--seconds") {
            o.seconds = std::strtod(value, &end);
            if (*end != '\0' || !(o.seconds > 0.0 && o.seconds <= 3600.0)) {
                usage("--seconds takes a length above 0 and up to 3600");
            }
        } else if (arg == "--rounds") {
            const long r = std::strtol(value, &end, 10);
            if (*end != '\0' || r < 1 || r > 1000) {
                usage("--rounds takes a count 1 ... 1000");
            }
            o.rounds = static_cast<int>(r);
        } else if (arg == "--threads") {
            o.threads.clear();
            for (const char* p = value; *p != '\0';) {
                const long n = std::strtol(p, &end, 10);
                if (end == p || n < 1 || n > 256 || (*end != ',' && *end != '\0')) {
                    usage("--threads takes a list of counts 1 ... 256, like 1,2,4,8");
                }
                o.threads.push_back(static_cast<int>(n));
                p = *end == ',' ? end + 1 : end;
            }
            if (o.threads.empty()) {
                usage("--threads takes a list of counts 1 ... 256, like 1,2,4,8");
            }
        } else if (arg == "--input") {
            o.input = value;
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    return o;
}

// The input file's 16-bit samples (native order), repeated to `count`.
std::vector<std::int16_t> load_input(const std::string& path, std::size_t count) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                                  std::istreambuf_iterator<char>());
    if (bytes.size() < 2) {
        std::fprintf(stderr,
                     "talverno_threads: can't read 16-bit samples from %s "
                     "(give a headerless 16-bit file with --input)\n",
                     path.c_str());
        std::exit(1);
    }
    const std::size_t have = bytes.size() / 2;
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(&samples[i], bytes.data() + 2 * (i % have), 2);
    }
    return samples;
}

struct timing {
    double wall;    // from the common start to the last thread's end, in seconds
    double thread;  // the threads' own processing times, their mean
};

// One run of n streams on n threads.
// The threads spin until the common start rather than sleep at a barrier,
// so the time does not include waking them (which on a virtual machine can
// take milliseconds).
timing run(int n, const std::vector<std::int16_t>& input) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<double> own(static_cast<std::size_t>(n));
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(n));
    for (int t = 0; t < n; ++t) {
        workers.emplace_back([&, t] {
            // Each thread makes and touches its own buffers and stream first.
            std::vector<std::int16_t> in = input;
            std::vector<std::int16_t> out(in.size());
            int error = 0;
            talverno_stream* st = talverno_create(20.0, 'M', static_cast<std::uint32_t>(t), &error);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
            }
            if (st == nullptr) {
                failures.fetch_add(1);
                return;
            }
            const auto begin = clock_type::now();
            for (std::size_t at = 0; at < in.size(); at += CALL) {
                const std::size_t count = std::min(CALL, in.size() - at);
                if (talverno_process_s16(st, in.data() + at, out.data() + at, count) !=
                    TALVERNO_OK) {
                    failures.fetch_add(1);
                    break;
                }
            }
            own[static_cast<std::size_t>(t)] =
                std::chrono::duration<double>(clock_type::now() - begin).count();
            talverno_destroy(st);
        });
    }
    while (ready.load() != n) {
    }
    const auto t0 = clock_type::now();
    go.store(true, std::memory_order_release);
    for (auto& w : workers) {
        w.join();
    }
    const auto t1 = clock_type::now();
    if (failures.load() != 0) {
        std::fprintf(stderr, "talverno_threads: a stream could not be created or run\n");
        std::exit(1);
    }
    double sum = 0.0;
    for (double d : own) {
        sum += d;
    }
    return {std::chrono::duration<double>(t1 - t0).count(), sum / n};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    const options o = parse(argc, argv);
    const auto samples = static_cast<std::size_t>(o.seconds * RATE);
    const std::vector<std::int16_t> input = load_input(o.input, samples);
    const std::size_t configs = o.threads.size();

    std::printf("%zu samples (%.1f s) per stream in calls of %zu, %d rounds, %u hardware threads\n",
                samples, o.seconds, CALL, o.rounds, std::thread::hardware_concurrency());
    for (int n : o.threads) {
        run(n, input);  // warm-up
    }
    std::vector<std::vector<timing>> times(configs);
    for (int r = 0; r < o.rounds; ++r) {
        for (std::size_t k = 0; k < configs; ++k) {
            const std::size_t c = (k + static_cast<std::size_t>(r)) % configs;
            times[c].push_back(run(o.threads[c], input));
        }
        std::fprintf(stderr, "\rround %d of %d", r + 1, o.rounds);
        std::fflush(stderr);
    }
    std::fprintf(stderr, "\n");

    // Per configuration, medians over the rounds: the wall time, the
    // aggregate throughput (all samples over the wall time), one stream's
    // throughput over its own processing time, and the aggregate's ratio to
    // the same round's run of the first configuration.
    std::printf("%7s %10s %14s %14s %9s %13s\n", "threads", "wall (ms)", "aggregate/s",
                "per stream/s", "ratio to", "ratio");
    std::printf("%7s %10s %14s %14s %5d thr %13s\n", "", "median", "median (wall)", "median (own)",
                o.threads[0], "min .. max");
    const auto base = static_cast<double>(samples) * o.threads[0];
    for (std::size_t c = 0; c < configs; ++c) {
        const int n = o.threads[c];
        const double total = static_cast<double>(samples) * n;
        std::vector<double> wall, rate, own, ratio;
        for (int r = 0; r < o.rounds; ++r) {
            const timing& t = times[c][static_cast<std::size_t>(r)];
            wall.push_back(t.wall * 1e3);
            rate.push_back(total / t.wall);
            own.push_back(static_cast<double>(samples) / t.thread);
            ratio.push_back(total / t.wall / (base / times[0][static_cast<std::size_t>(r)].wall));
        }
        const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
        std::printf("%7d %10.2f %14.4g %14.4g %8.2fx %6.2f .. %.2f\n", n, median(wall),
                    median(rate), median(own), median(ratio), *lo, *hi);
    }
    return 0;
}
