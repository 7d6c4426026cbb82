/*
 * Formats run records as lines and appends them to one descriptor, with a mutex around each line's
 * size check, write and undo. A failure sets a flag that stays set, so one lost line makes close()
 * return false. open() and close() take no lock, so they belong before and after all writing.
 */
#include "filejob/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "driver/run_extras.h"

namespace talverno {

report_file::~report_file() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool report_file::open(const std::string& path, std::string& error) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        error = errno == ENOMEM ? OUT_OF_MEMORY_REASON : std::strerror(errno);
        return false;
    }
    return true;
}

bool report_file::write(const run_record& r) noexcept {
    std::string line;
    try {
        line = report_line(r);
        line += '\n';
    } catch (const std::bad_alloc&) {
        lose_line();
        return false;
    } catch (const std::exception&) {
        failed_ = true;
        return false;
    }
    return append(line);
}

bool report_file::append(const std::string& line) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read under the lock, so it marks where this line begins: with 500 bytes before and 30 of 80
    // written, the cut returns to 500.
    struct stat before {};
    if (fd_ < 0 || ::fstat(fd_, &before) != 0) {
        failed_ = true;
        return false;
    }
    ssize_t n = -1;
    do {
        n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) {
        return true;
    }
    if (n > 0) {
        // A part went in: cut back to where the line began.
        (void)!::ftruncate(fd_, before.st_size);
    }
    failed_ = true;
    return false;
}

void report_file::lose_line() noexcept {
    out_of_memory_ = true;
    failed_ = true;
}

bool report_file::close() {
    const int fd = fd_;
    // Cleared first so the destructor won't close the descriptor again.
    fd_ = -1;
    return fd >= 0 && ::close(fd) == 0 && !failed_;
}

}  // namespace talverno
