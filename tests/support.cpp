/*
 * Gives the tests scratch folders, files and sample data, and runs the built program or a function
 * in a child process, returning its exit status and output. run_program, run_in_child and
 * doubles_in_child share one fork helper, which catches standard output in a temporary file and
 * waits for the child. A started_program instead runs on beside the test until wait() and catches
 * standard error as well. A child that runs the program first sets its standard streams, then
 * applies the options, then calls exec. The allocation sweep repeats run_program with a preloaded
 * shim, moving the failure one allocation further each time.
 */
#include "tests/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef TALVERNO_BIN
#error "TALVERNO_BIN must name the built program"
#endif
#ifndef TALVERNO_ALLOCATION_SHIM
#error "TALVERNO_ALLOCATION_SHIM must name the allocation failure shim"
#endif

namespace test_support {

temp_dir::temp_dir() : temp_dir(std::filesystem::temp_directory_path().string()) {}

temp_dir::temp_dir(const std::string& parent) {
    std::string pattern = parent + "/talverno-test-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` holds the name of the new folder afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
}

// Prefers /dev/shm, which is held in memory, for tests that touch files very often. Where it is
// missing or not writable, the ordinary temporary folder serves; the error_code overload turns a
// failed look-up into false instead of an exception.
std::string memory_folder() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    return std::filesystem::temp_directory_path().string();
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // A destructor must not throw, so an error while deleting is dropped and may leave files
    // behind.
    std::filesystem::remove_all(dir_, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream s;
    // For an empty file this sets the fail bit of `s`, because nothing was inserted, but str()
    // still returns the empty string that is wanted.
    s << f.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string samples_to_bytes(const std::vector<std::int16_t>& samples) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
        // Little-endian whatever the machine: -2 becomes 0xFFFE and is stored as FE, FF. Going
        // through the unsigned type keeps the sign out of the shift.
        const auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
}

std::vector<std::int16_t> bytes_to_samples(const std::string& bytes) {
    // An odd last byte is dropped: 5 bytes give 2 samples.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // char may be signed; without this cast a low byte of 0x80 or more would be sign-extended
        // and fill the high byte with ones.
        const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
        const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    return samples;
}

std::vector<std::int16_t> random_samples(std::size_t n, std::uint32_t seed, int amplitude) {
    std::vector<std::int16_t> v(n);
    // The state of this xorshift generator must not be 0, where it would stay forever; the + 1
    // gives seed 0 a start of 1. The same seed always yields the same samples.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& s : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Maps to -amplitude..amplitude, both included: for 12000, x % 24001 is 0..24000, less
        // 12000. The amplitude may be at most 32767 to fit the sample type.
        s = static_cast<std::int16_t>(static_cast<int>(x % (2u * amplitude + 1)) - amplitude);
    }
    return v;
}

namespace {

// In a child: sets the environment and limits of options.
void apply(const run_options& options) {
    // Runs after the standard streams are in place, so descriptors 0 to 2 can be listed here to
    // start the program without them.
    for (const int fd : options.closed) {
        ::close(fd);
    }
    for (const std::string& name : options.unset) {
        ::unsetenv(name.c_str());
    }
    // Comes after the removals, so a name in both lists ends up set. Of two entries with the same
    // name the later one wins, which each_allocation_failure relies on.
    for (const auto& [name, value] : options.env) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    if (options.file_size_limit >= 0) {
        // Going over the limit would otherwise kill the process with SIGXFSZ. Ignored signals stay
        // ignored across exec, so the program sees a failed write instead. A negative limit means
        // none; 0 is a real limit.
        std::signal(SIGXFSZ, SIG_IGN);
        const auto limit = static_cast<rlim_t>(options.file_size_limit);
        const struct rlimit r = {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
}

run_result collect(pid_t pid, const std::string& out_path) {
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, 0) != pid) {
        throw std::runtime_error("waitpid failed");
    }
    run_result r;
    // Signals are moved above the range of exit codes: a process killed by SIGKILL gives 1009,
    // while an exit gives 0 to 255.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
    r.out = read_file(out_path);
    std::remove(out_path.c_str());
    return r;
}

// mkstemp creates the file, which reserves the name; the child opens it again by path. Deleting it
// is left to collect().
std::string capture_path() {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/talverno-stdout-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    ::close(fd);
    return pattern;
}

// Forks; the child sends its standard output to a file and runs `child`,
// which must end the process. Returns the child's status and output.
run_result in_forked_child(const std::function<void()>& child) {
    const std::string out_path = capture_path();
    // Text still buffered at the fork would exist in both processes and could be written twice,
    // once into the captured output.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_TRUNC);
        ::dup2(out, STDOUT_FILENO);
        ::close(out);
        // Returns only if the child could not do its work, for example when exec failed. The
        // status is then 127, and _exit keeps the test process's exit handlers from running in the
        // copy.
        child();
        ::_exit(127);
    }
    return collect(pid, out_path);
}

}  // namespace

run_result run_program(const std::vector<std::string>& args, stdin_kind in) {
    run_options options;
    options.in = in;
    return run_program(args, options);
}

run_result run_program(const std::vector<std::string>& args, const run_options& options) {
    return in_forked_child([&] {
        int stdin_fd = -1;
        // Without a writer process the pipe has no open writing end once p[1] is closed below, so
        // the program reads end of file at once.
        if (options.in == stdin_kind::empty_pipe || options.in == stdin_kind::pipe_of_bytes) {
            int p[2];
            if (::pipe(p) == 0) {
                // A process of its own writes the bytes, so that the pipe's
                // size never holds the program back.
                if (options.in == stdin_kind::pipe_of_bytes && ::fork() == 0) {
                    ::close(p[0]);
                    const std::string& bytes = options.stdin_bytes;
                    for (std::size_t done = 0; done < bytes.size();) {
                        // write may take only part of the bytes, so the loop goes on from `done`;
                        // an error ends it.
                        const ssize_t w = ::write(p[1], bytes.data() + done, bytes.size() - done);
                        if (w <= 0) {
                            break;
                        }
                        done += static_cast<std::size_t>(w);
                    }
                    ::_exit(0);
                }
                ::close(p[1]);
                // This process has closed its own writing end by now. If it stayed open across
                // exec, the program would wait forever for an end of file.
                stdin_fd = p[0];
            }
        } else {
            stdin_fd = ::open("/dev/null", O_RDONLY);
        }
        // If descriptor 0 was free, the new one may already be standard input, and closing it
        // would undo the redirection. A failed pipe or open leaves -1 and the inherited input.
        if (stdin_fd > STDIN_FILENO) {
            ::dup2(stdin_fd, STDIN_FILENO);
            ::close(stdin_fd);
        }
        apply(options);
        exec_program(args);
    });
}

run_result run_in_child(const std::function<int()>& fn) {
    return in_forked_child([&] {
        const int status = fn();
        // _exit does not flush stdio, so what fn printed would be lost without this. Only the low
        // eight bits of its result survive: 256 would come back as 0.
        std::fflush(stdout);
        ::_exit(status & 0xFF);
    });
}

// Passes the values back as raw bytes in a file, which keeps every bit of each double. The child
// leaves by _exit, so its copy of `dir` is not destroyed and the folder is still there for the
// parent to read.
std::vector<double> doubles_in_child(const std::function<std::vector<double>()>& fn) {
    temp_dir dir;
    const std::string path = dir.path("values.bin");
    const run_result r = run_in_child([&] {
        const std::vector<double> v = fn();
        write_file(path, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 8));
        return 0;
    });
    if (r.status != 0 || !file_exists(path)) {
        // Records a test failure but does not throw; the caller goes on with an empty vector.
        ADD_FAILURE() << "the child computing the values ended with status " << r.status;
        return {};
    }
    const std::string bytes = read_file(path);
    std::vector<double> v(bytes.size() / 8);
    std::memcpy(v.data(), bytes.data(), v.size() * 8);
    return v;
}

// Replaces the process and returns only on failure, so the caller has to end the child itself.
// `args` excludes the program's own name, which is put in front.
void exec_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    static char program[] = TALVERNO_BIN;
    argv.push_back(program);
    // execv wants writable strings. The copies are complete before pointers into them are taken,
    // as growing the vector later could move them.
    std::vector<std::string> copies = args;
    for (auto& a : copies) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ::execv(program, argv.data());
}

started_program::started_program(const std::vector<std::string>& args,
                                 const std::string& stdin_text, const std::string& scratch,
                                 const run_options& options)
    : out_(scratch + ".out"), err_(scratch + ".err") {
    const std::string in = scratch + ".in";
    // The whole input is on disk before the fork, so the program never waits for it. Of the
    // options, only those that apply() handles have an effect here; the choice of standard input
    // does not.
    write_file(in, stdin_text);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::dup2(::open(in.c_str(), O_RDONLY), STDIN_FILENO);
        ::dup2(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
        ::dup2(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
        apply(options);
        exec_program(args);
        ::_exit(127);
    }
}

void started_program::kill(int signal) {
    ::kill(pid_, signal);
}

// Call it once, after any kill(): it reaps the process, and from then on pid_ may belong to
// another one. The captured files stay under the scratch name.
run_result started_program::wait() {
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    run_result r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
    r.out = read_file(out_);
    r.err = read_file(err_);
    return r;
}

run_options failing_allocation(int n, const std::string& marker, allocation_failures which) {
    run_options options;
    options.env = {{"LD_PRELOAD", TALVERNO_ALLOCATION_SHIM},
                   {"TALVERNO_FAIL_ALLOCATION", std::to_string(n)},
                   {"TALVERNO_FAILED_MARKER", marker}};
    if (which.before_main) {
        options.env.emplace_back("TALVERNO_FAIL_BEFORE_MAIN", "1");
    }
    if (which.new_only) {
        options.env.emplace_back("TALVERNO_FAIL_NEW_ONLY", "1");
    }
    return options;
}

// Fails allocation 1, then 2 and so on, one run each, until a run leaves no marker because it
// ended before reaching allocation n. A program with 3 allocations is run 4 times and the result
// is 3. `check` sees that last run too, with false as its third argument.
int each_allocation_failure(const std::vector<std::string>& args, int limit,
                            const std::function<void(int)>& before,
                            const std::function<void(int, const run_result&, bool)>& check,
                            allocation_failures which, const run_options& base) {
    const temp_dir scratch(memory_folder());
    const std::string marker = scratch.path("failed");
    int failed_runs = 0;
    for (int n = 1; n <= limit; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        // A marker left by the previous run would make this one look failed and the sweep would
        // not end.
        std::remove(marker.c_str());
        before(n);
        run_options options = base;
        // Appended behind the caller's variables, so these win if a name occurs twice.
        for (auto& variable : failing_allocation(n, marker, which).env) {
            options.env.push_back(std::move(variable));
        }
        const run_result r = run_program(args, options);
        const bool failed = file_exists(marker);
        failed_runs += failed ? 1 : 0;
        check(n, r, failed);
        // A fatal failure inside the callbacks only leaves the callback, so it is looked for here
        // to stop the remaining runs.
        if (!failed || ::testing::Test::HasFatalFailure()) {
            return failed_runs;
        }
    }
    ADD_FAILURE() << "the run still allocates after " << limit << " allocations";
    return failed_runs;
}

void write_audio(const std::string& path, int format, int rate, unsigned channels,
                 const std::vector<std::int16_t>& frames, const char* title) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(channels);
    info.format = format;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal assertion returns from this function only; the calling test goes on unless it checks
    // for the failure.
    ASSERT_NE(sf, nullptr) << path << ": " << sf_strerror(nullptr);
    // Floats take the samples as s / 32768, the program's 16-bit scale.
    sf_command(sf, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_TRUE);
    if (title != nullptr) {
        sf_set_string(sf, SF_STR_TITLE, title);
    }
    // `frames` is interleaved and the count is in whole frames: 7 values in 2 channels write 3
    // frames and leave the last value out.
    const auto n = static_cast<sf_count_t>(frames.size() / channels);
    EXPECT_EQ(sf_writef_short(sf, frames.data(), n), n) << path;
    sf_close(sf);
}

}  // namespace test_support
