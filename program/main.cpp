#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "audio/resampling.h"
#include "batch/batch_cli.h"
#include "filejob/single.h"

namespace {

// Opens /dev/null on each of standard input, output and error that is
// closed, so that no file the program opens later can take its number: the
// console text would otherwise be written into that file. False when
// /dev/null cannot be opened.
bool occupy_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0) {
            return false;
        }
        // The lowest free number is fd itself, as the lower ones are open.
        if (null_fd != fd) {
            const bool moved = ::dup2(null_fd, fd) == fd;
            ::close(null_fd);
            if (!moved) {
                return false;
            }
        }
    }
    return true;
}

// The command-line library makes constant objects before main, which
// allocate. Memory that runs out there ends the run as memory that runs out
// while the command line is read: the form's text on standard output and
// status 1, not an abort. From main on, the program's own handlers say it
// and terminate does what it does by default.
int start_argc = 0;
char** start_argv = nullptr;
std::terminate_handler default_terminate = nullptr;

[[noreturn]] void terminate_before_main() {
    if (std::current_exception() != nullptr) {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            std::fputs(talverno::is_batch_command(start_argc, start_argv)
                           ? "can't allocate memory\n"
                           : " can't allocate memory \n",
                       stdout);
            std::fflush(stdout);
            std::_Exit(1);
        } catch (...) {
        }
    }
    if (default_terminate != nullptr) {
        default_terminate();
    }
    std::abort();
}

// Runs before every static object of the program (priority 101, the first
// a program may take); the C library passes it the command line.
__attribute__((constructor(101))) void handle_memory_before_main(int argc, char** argv, char**) {
    start_argc = argc;
    start_argv = argv;
    default_terminate = std::set_terminate(terminate_before_main);
}

}  // namespace

int main(int argc, char** argv) {
    std::set_terminate(default_terminate);
    if (!occupy_closed_standard_descriptors()) {
        return 1;
    }
    talverno::audio::use_fixed_resampling_engine();  // before any thread starts
    if (talverno::is_batch_command(argc, argv)) {
        return talverno::batch_command(argc, argv);
    }
    const int status = talverno::run_command(argc, argv);
    if (status == 1) {
        std::exit(1);
    }
    return status;
}
