#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

}  // namespace

int main(int argc, char** argv) {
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
