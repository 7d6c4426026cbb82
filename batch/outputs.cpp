/*
 * Takes each output from a partial file to its final name, or removes it. create() makes the file
 * and enters its name in open_, the caller writes through the descriptor, and commit() or
 * abandon() takes the name out again. One mutex guards open_ and orders every change of
 * cancelled_, so a cancel falls wholly before or wholly after a create or a rename. signal_cleanup
 * runs the thread that turns a signal into cancel() and then ends the process.
 */
#include "batch/outputs.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace talverno {

std::string partial_name(const std::string& output) {
    // The extension stays last: the output's format may follow from it.
    const std::filesystem::path p(output);
    // Only the last suffix counts as the extension: out/a.b.wav becomes
    // out/.a.b.talverno-partial.wav.
    std::string name = ".";
    name += p.stem().string();
    name += ".talverno-partial";
    name += p.extension().string();
    return (p.parent_path() / name).string();
}

bool is_partial_name(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    // The search starts at index 1, so the leading dot cannot double as the dot of the mark:
    // ".talverno-partial" alone does not match.
    return name.size() > 1 && name[0] == '.' && name.find(".talverno-partial", 1) != std::string::npos;
}

bool make_parent_folders(const std::string& path, std::string& error) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare name such as a.wav has no parent and goes in the current folder, so there is nothing
    // to create.
    if (parent.empty()) {
        return true;
    }
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    return true;
}

int partial_files::create(const std::string& partial, const std::string& final_name,
                          std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) {
        reason = "cancelled";
        return -1;
    }
    struct stat st {};
    // stat follows links, so the mode is that of the file a link leads to, and a dangling link
    // counts as not existing.
    const bool exists = ::stat(final_name.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        reason = std::strerror(EISDIR);
        return -1;
    }
    if (!make_parent_folders(partial, reason)) {
        return -1;
    }
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    if (exists && S_ISREG(st.st_mode)) {
        // The result replaces the old output with its permissions, as the
        // single-file form keeps them (a private 0600 file stays private).
        (void)::fchmod(fd, st.st_mode & 07777);
    }
    open_.insert(partial);
    return fd;
}

bool partial_files::commit(const std::string& partial, const std::string& final_name) {
    // On the disk before it gets its name, so that also after a power loss a
    // file under an output name is complete. Outside the lock: it takes time.
    const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    // Kept before close() can change errno; it means something only when synced is false.
    const int sync_error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A cancel() during the sync may already have removed the file and so made the open fail. That
    // case goes on to the cancelled branch below, which reports errno 0 instead of a disk error.
    if (!synced && !cancelled_) {
        open_.erase(partial);
        ::unlink(partial.c_str());
        errno = sync_error;
        return false;
    }
    open_.erase(partial);
    if (cancelled_) {
        ::unlink(partial.c_str());
        errno = 0;
        return false;
    }
    // Still under the lock: a cancel() that comes later finds the name gone from open_ and leaves
    // the finished output in place.
    if (std::rename(partial.c_str(), final_name.c_str()) != 0) {
        const int e = errno;
        ::unlink(partial.c_str());
        errno = e;
        return false;
    }
    return true;
}

void partial_files::abandon(const std::string& partial) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(partial);
    ::unlink(partial.c_str());
}

void partial_files::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    // Removing the name does not close the descriptor: a thread still writing goes on without an
    // error and learns of the cancel in commit().
    for (const std::string& p : open_) {
        ::unlink(p.c_str());
    }
    open_.clear();
}

namespace {

sigset_t cleanup_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

signal_cleanup::signal_cleanup(partial_files& files) : files_(files) {
    const sigset_t set = cleanup_signals();
    // Blocked before the watcher starts, since a new thread inherits the mask. sigtimedwait needs
    // the signals blocked, or their default action would end the process with the partial files
    // left behind.
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    watcher_ = std::thread([this] {
        const sigset_t wait_set = cleanup_signals();
        // 100 ms: the longest the loop goes without looking at stop_, and so about the longest the
        // destructor waits in join().
        const timespec tick{0, 100 * 1000 * 1000};
        while (!stop_) {
            const int sig = ::sigtimedwait(&wait_set, nullptr, &tick);
            if (sig <= 0) {
                continue;
            }
            files_.cancel();
            // End the process by the signal itself, from this thread.
            std::fflush(nullptr);
            ::signal(sig, SIG_DFL);
            // The signal is blocked in this thread too, so a raise() would only leave it pending.
            // Unblocking it here lets the default action end the process; _exit is the fallback,
            // with 130 for SIGINT (2).
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(sig);
            ::_exit(128 + sig);
        }
    });
}

signal_cleanup::~signal_cleanup() {
    stop_ = true;
    watcher_.join();
    // Restored after the join. A signal that came after the watcher's last wait is still pending
    // and takes effect here if the old mask lets it through.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace talverno
