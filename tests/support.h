// Helpers shared by the tests: temporary folders, files, and runs of the
// built program with its standard output captured.
#ifndef TALVERNO_TESTS_SUPPORT_H
#define TALVERNO_TESTS_SUPPORT_H

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "mnru/kernel.h"

namespace mnru {
// Kernel parameters show by name in test output.
inline void PrintTo(kernel k, std::ostream* os) {
    *os << kernel_name(k);
}
}  // namespace mnru

namespace test_support {

// Every kernel there is: the tests run once per kernel and skip those this
// build or processor cannot run (kernel_supported).
inline std::vector<mnru::kernel> every_kernel() {
    return {mnru::kernel::portable, mnru::kernel::avx2, mnru::kernel::avx512};
}

// A fresh folder, removed with its contents at the end of the scope; in the
// system's temporary folder, or in `parent`.
class temp_dir {
public:
    temp_dir();
    explicit temp_dir(const std::string& parent);
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// A folder in memory (/dev/shm) where there is one, else the system's
// temporary folder: for tests that run the program many times, each
// syncing its outputs to the disk.
std::string memory_folder();

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

std::string samples_to_bytes(const std::vector<std::int16_t>& samples);
std::vector<std::int16_t> bytes_to_samples(const std::string& bytes);

// Deterministic pseudo-random samples (not the program's generators).
std::vector<std::int16_t> random_samples(std::size_t n, std::uint32_t seed, int amplitude = 20000);

struct run_result {
    int status = -1;  // exit status, 0 ... 255, or 1000 + the signal that ended it
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error (started_program only; run_program leaves it to the test's)
};

// Standard input: /dev/null, a pipe that ends at once, or a pipe that gives
// run_options::stdin_bytes and then ends.
enum class stdin_kind { null_device, empty_pipe, pipe_of_bytes };

// How the built program is started, beyond its arguments.
struct run_options {
    stdin_kind in = stdin_kind::null_device;
    std::string stdin_bytes;  // for stdin_kind::pipe_of_bytes
    // Of the standard descriptors 0, 1 and 2, those closed when the program
    // starts. With 1 closed, run_result::out stays empty.
    std::vector<int> closed;
    // Variables added to the program's environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Variables removed from the program's environment.
    std::vector<std::string> unset;
    // Largest file the program may write, in bytes (RLIMIT_FSIZE, with
    // SIGXFSZ ignored, so a write beyond it fails); negative: no limit.
    long long file_size_limit = -1;
};

// Runs the built program with these arguments (argv[0] excluded).
run_result run_program(const std::vector<std::string>& args,
                       stdin_kind in = stdin_kind::null_device);
run_result run_program(const std::vector<std::string>& args, const run_options& options);

// Runs fn in a child process with standard output captured; the child exits
// with fn's result. For code that must not disturb the test process.
run_result run_in_child(const std::function<int()>& fn);

// The doubles fn returns, computed in a fresh child process: for code with
// process-wide state (the plain processor's generators). Empty if the child failed.
std::vector<double> doubles_in_child(const std::function<std::vector<double>()>& fn);

// In a child process after fork: replaces it with the built program and these arguments
// (argv[0] excluded). Returns only when that failed; the caller then ends the child.
void exec_program(const std::vector<std::string>& args);

// The built program started in the background, with stdin_text as its standard input and its
// standard output and error in files named from `scratch`: for tests that signal it while it
// runs. wait() must be called once.
class started_program {
public:
    started_program(const std::vector<std::string>& args, const std::string& stdin_text,
                    const std::string& scratch, const run_options& options = {});
    void kill(int signal);
    run_result wait();

private:
    int pid_ = -1;
    std::string out_, err_;
};

// Which allocations the allocation-failure shim counts and fails.
struct allocation_failures {
    // From before the program's own static objects are made, not from main.
    bool before_main = false;
    // The C++ allocations (operator new) only, never the C libraries' own.
    bool new_only = false;
};

// Options under which the built program's n-th allocation fails (the allocation-failure
// shim); the shim creates `marker` as it fails, holding "before main" or "in main".
run_options failing_allocation(int n, const std::string& marker, allocation_failures which = {});

// Runs the built program with args once for each n = 1, 2, ..., its n-th allocation after
// main failing (the allocation-failure shim), until a run makes fewer than n allocations, a
// check reports a fatal failure, or `limit` runs. before(n) runs before each run, check(n,
// result, failed) after it, `failed` telling that the n-th allocation was made and failed.
// `which` counts the allocations (from main, by default); `base` gives the rest of how the
// program is started (its standard input). Returns the runs in which one failed.
int each_allocation_failure(const std::vector<std::string>& args, int limit,
                            const std::function<void(int)>& before,
                            const std::function<void(int, const run_result&, bool)>& check,
                            allocation_failures which = {}, const run_options& base = {});

// Writes an audio file with libsndfile: `frames` interleaved, 16-bit values (a float
// encoding takes them as value / 32768), optionally with a title. Fails the test if it can't.
void write_audio(const std::string& path, int format, int rate, unsigned channels,
                 const std::vector<std::int16_t>& frames, const char* title = nullptr);

}  // namespace test_support

#endif
