// Helpers shared by the tests: temporary folders, files, and runs of the
// built program with its standard output captured.
#ifndef TALVERNO_TESTS_SUPPORT_H
#define TALVERNO_TESTS_SUPPORT_H

#include <cstdint>
#include <ostream>
#include <functional>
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
    int status = -1;  // exit status, 0 ... 255
    std::string out;  // standard output, byte for byte
};

enum class stdin_kind { null_device, empty_pipe };

// How the built program is started, beyond its arguments.
struct run_options {
    stdin_kind in = stdin_kind::null_device;
    // Of the standard descriptors 0, 1 and 2, those closed when the program
    // starts. With 1 closed, run_result::out stays empty.
    std::vector<int> closed;
    // Variables added to the program's environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Largest file the program may write, in bytes (RLIMIT_FSIZE, with
    // SIGXFSZ ignored, so a write beyond it fails); negative: no limit.
    long long file_size_limit = -1;
};

// Runs the built program with these arguments (argv[0] excluded).
run_result run_program(const std::vector<std::string>& args,
                       stdin_kind in = stdin_kind::null_device);
run_result run_program(const std::vector<std::string>& args, const run_options& options);

// Replaces the process by the built program with these arguments (argv[0]
// excluded); exits with 127 when it cannot. For a child the test forked.
[[noreturn]] void exec_program(const std::vector<std::string>& args);

// Runs fn in a child process with standard output captured; the child exits
// with fn's result. For code that must not disturb the test process.
run_result run_in_child(const std::function<int()>& fn);

}  // namespace test_support

#endif
