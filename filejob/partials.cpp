#include "filejob/partials.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "audio/same_file.h"
#include "driver/run_extras.h"

namespace talverno {

namespace {

constexpr std::size_t NAME_MAX_BYTES = 255;
constexpr const char* PARTIAL_MARK = ".talverno-partial";
// The form with a tag, whose files are locked while their run lives.
constexpr const char* TAGGED_MARK = ".talverno-partial-";

// A lock on the whole file through the open file description of fd: it
// goes with the last descriptor of that description (and with the
// process, however it ends), not with any other descriptor the process
// closes. type: F_WRLCK (the writer) or F_RDLCK (a test that nobody writes).
bool lock_file(int fd, short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;
    l.l_pid = 0;
    return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// Whether name is (still) the file open as fd.
bool names_descriptor(const std::string& name, int fd) {
    struct stat by_name {}, by_fd {};
    return ::lstat(name.c_str(), &by_name) == 0 && ::fstat(fd, &by_fd) == 0 &&
           audio::same_file(by_name, by_fd);
}

// The reason of a failed system call as create() gives it.
void set_reason(std::string& reason, int e) {
    reason = e == ENOMEM ? OUT_OF_MEMORY_REASON : std::strerror(e);
}

bool is_tagged_partial_name(const std::string& name) {
    return name.size() > 1 && name[0] == '.' && name.find(TAGGED_MARK, 1) != std::string::npos;
}

}  // namespace

std::string replacement_target(const std::string& name) {
    std::string path = name;
    // As many links as the system follows itself.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return path;
        }
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) {
            return name;
        }
        link.resize(static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        if (link[0] != '/' && slash != std::string::npos) {
            link = path.substr(0, slash + 1) + link;  // relative to the link's folder
        }
        path = std::move(link);
    }
    return name;
}

std::string partial_name(const std::string& output, const std::string& tag) {
    const std::filesystem::path p(output);
    std::string stem = p.stem().string();
    std::string tail = TAGGED_MARK;
    tail += tag;
    tail += p.extension().string();
    const std::size_t room = NAME_MAX_BYTES > tail.size() + 1 ? NAME_MAX_BYTES - tail.size() - 1 : 0;
    if (stem.size() > room) {
        // Cut at the start of a UTF-8 character.
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        stem.resize(cut);
    }
    std::string name = ".";
    name += stem;
    name += tail;
    return (p.parent_path() / name).string();
}

bool is_partial_name(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    return name.size() > 1 && name[0] == '.' && name.find(PARTIAL_MARK, 1) != std::string::npos;
}

bool make_parent_folders(const std::string& path, std::string& error) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) {
        return true;
    }
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        error = ec.value() == ENOMEM ? OUT_OF_MEMORY_REASON : ec.message();
        return false;
    }
    return true;
}

int remove_dead_partials(const std::vector<std::string>& outputs) {
    std::set<std::string> folders;
    for (const std::string& o : outputs) {
        const std::string parent = std::filesystem::path(o).parent_path().string();
        folders.insert(parent.empty() ? "." : parent);
    }
    int removed = 0;
    for (const std::string& folder : folders) {
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
        if (!d) {
            continue;  // not made yet, or not to be read: nothing of ours to remove
        }
        while (const dirent* e = ::readdir(d.get())) {
            if (!is_tagged_partial_name(e->d_name)) {
                continue;
            }
            const std::string path = folder + "/" + e->d_name;
            const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            struct stat st {};
            // A lock taken: no run holds the file. Its writer holds a write
            // lock from the moment it made the file, and looks again that
            // the name is still its file once it holds it.
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_file(fd, F_RDLCK) &&
                names_descriptor(path, fd) && ::unlink(path.c_str()) == 0) {
                ++removed;
            }
            ::close(fd);
        }
    }
    return removed;
}

partial_files::~partial_files() {
    for (const auto& entry : open_) {
        if (entry.second >= 0) {
            ::close(entry.second);
        }
    }
}

int partial_files::create(const std::string& final_name, std::string& partial,
                          std::string& reason, bool make_folders) noexcept {
    partial.clear();
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_) {
            reason = "cancelled";
            return -1;
        }
        struct stat st {};
        const bool exists = ::stat(final_name.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) {
            reason = std::strerror(EISDIR);
            return -1;
        }
        if (make_folders && !make_parent_folders(final_name, reason)) {
            return -1;
        }
        char tag[64];
        const long pid = static_cast<long>(::getpid());
        // Taken names are another process's (the same id in another
        // namespace, a host sharing the folder) or one that was killed.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::snprintf(tag, sizeof tag, "%ld-%lu", pid, ++next_);
            // Everything that allocates comes before the file exists.
            partial = partial_name(final_name, tag);
            const auto entry = open_.emplace(partial, -1).first;
            const int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                const int e = errno;
                open_.erase(entry);
                partial.clear();
                if (e == EEXIST) {
                    continue;
                }
                set_reason(reason, e);
                return -1;
            }
            // A run cleaning up dead partial files may have opened it in the
            // moment before the lock: then it holds a lock, or has removed
            // the name; this file is left to it, and the next name taken.
            // A file system without such locks takes none (and nobody can
            // take one to remove the file).
            const bool locked = lock_file(fd, F_WRLCK);
            if ((!locked && (errno == EAGAIN || errno == EACCES)) || !names_descriptor(partial, fd)) {
                ::close(fd);
                open_.erase(entry);
                partial.clear();
                continue;
            }
            const int caller_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (caller_fd < 0) {
                const int e = errno;
                ::unlink(partial.c_str());
                ::close(fd);
                open_.erase(entry);
                partial.clear();
                set_reason(reason, e);
                return -1;
            }
            if (exists && S_ISREG(st.st_mode)) {
                // The result replaces the old output with its permissions, as the
                // single-file form keeps them (a private 0600 file stays private).
                (void)::fchmod(fd, st.st_mode & 07777);
            }
            entry->second = fd;
            return caller_fd;
        }
        reason = "no free partial file name";
        return -1;
    } catch (const std::exception&) {
        // Nothing was made: every allocation comes before the file.
        partial.clear();
        try {
            reason = OUT_OF_MEMORY_REASON;
        } catch (const std::exception&) {
        }
        return -1;
    }
}

bool partial_files::commit(const std::string& partial, const std::string& final_name) noexcept {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto entry = open_.find(partial);
        if (entry == open_.end() || cancelled_) {
            errno = cancelled_ ? 0 : ENOENT;
            return false;
        }
        fd = entry->second;
    }
    // On the disk before it gets its name, so that also after a power loss a
    // file under an output name is complete. Outside the lock: it takes time.
    // cancel() leaves the entry (and its descriptor) as it is.
    const bool synced = ::fsync(fd) == 0;
    const int sync_error = errno;
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(partial);
    if (cancelled_) {
        ::close(fd);  // cancel() removed the file
        errno = 0;
        return false;
    }
    // Renamed while its lock is held, so no other run takes it for dead.
    const bool renamed = synced && std::rename(partial.c_str(), final_name.c_str()) == 0;
    const int e = synced ? errno : sync_error;
    if (!renamed) {
        ::unlink(partial.c_str());
    }
    ::close(fd);
    errno = renamed ? 0 : e;
    return renamed;
}

void partial_files::abandon(const std::string& partial) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = open_.find(partial);
    if (entry == open_.end()) {
        return;
    }
    if (!cancelled_) {
        ::unlink(partial.c_str());  // else cancel() did
    }
    ::close(entry->second);
    open_.erase(entry);
}

void partial_files::cancel() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    for (const auto& entry : open_) {
        ::unlink(entry.first.c_str());
    }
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
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    // No thread (no memory, a process limit): the signals as they were, and
    // the caller told.
    struct restore_on_failure {
        signal_cleanup* self;
        ~restore_on_failure() {
            if (self != nullptr) {
                for (const int fd : {self->signals_, self->wake_}) {
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
                pthread_sigmask(SIG_SETMASK, &self->previous_, nullptr);
            }
        }
    } restore{this};
    // The watcher sleeps until a signal comes or the run ends (a write to
    // wake_); without those descriptors (none left) it looks ten times a
    // second.
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    watcher_ = std::thread([this] {
        const sigset_t wait_set = cleanup_signals();
        const timespec tick{0, 100 * 1000 * 1000};
        const bool sleeps = signals_ >= 0 && wake_ >= 0;
        while (!stop_) {
            int sig = 0;
            if (sleeps) {
                pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
                if (::poll(fds, 2, -1) <= 0 || (fds[0].revents & POLLIN) == 0) {
                    continue;
                }
                signalfd_siginfo info{};
                if (::read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
                    continue;
                }
                sig = static_cast<int>(info.ssi_signo);
            } else {
                sig = ::sigtimedwait(&wait_set, nullptr, &tick);
                if (sig <= 0) {
                    continue;
                }
            }
            files_.cancel();
            // End the process by the signal itself, from this thread.
            std::fflush(nullptr);
            ::signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(sig);
            ::_exit(128 + sig);
        }
    });
    restore.self = nullptr;
}

signal_cleanup::~signal_cleanup() {
    stop_ = true;
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    watcher_.join();
    for (const int fd : {signals_, wake_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace talverno
