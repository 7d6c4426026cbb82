/*
 * Finds the real file behind an output name and swaps new content in by a rename. create() opens a
 * uniquely named file in the target's own folder, which keeps the rename within one directory; the
 * caller writes through fd(), then commit() syncs, closes and renames. temp_ is non-empty just
 * while there is a file to remove, and abandon() relies on that.
 */
#include "audio/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace talverno::audio {

std::string replacement_target(const std::string& name) {
    std::string path = name;
    // As many links as the system follows itself.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        // A failed lstat also ends the walk, so a link to a file that does not exist yet gives
        // that file's name.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return path;
        }
        // The extra byte shows truncation: a result that fills the buffer may have been cut, and
        // the original name is returned instead.
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) {
            return name;
        }
        link.resize(static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        if (link[0] != '/' && slash != std::string::npos) {
            // If "out/a.wav" links to "b.wav", the path becomes "out/b.wav".
            link = path.substr(0, slash + 1) + link;  // relative to the link's folder
        }
        path = std::move(link);
    }
    return name;
}

bool partial_file::create(const std::string& target, const struct stat* existing,
                          std::string& reason) {
    target_ = target;
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::random_device entropy;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        char tag[32];
        std::snprintf(tag, sizeof tag, ".%08x", static_cast<unsigned>(entropy()));
        temp_ = (slash == std::string::npos ? "" : dir) + "." + base + tag + ".part";
        // Created like any new file (the umask applies), never over another.
        fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // A taken name is worth another random tag; any other error would only repeat. Clearing
        // temp_ keeps abandon() from unlinking a file that was not created here.
        if (fd_ < 0 && errno != EEXIST) {
            reason = std::strerror(errno);
            temp_.clear();
            return false;
        }
    }
    if (fd_ < 0) {
        temp_.clear();
        reason = "no free temporary name";
        return false;
    }
    if (existing != nullptr) {
        // The new file takes the old one's permissions.
        (void)::fchmod(fd_, existing->st_mode & 07777);
    }
    return true;
}

bool partial_file::commit() {
    // The sync comes before the rename, so that the name is not switched to content still waiting
    // to reach the disk.
    bool ok = ::fsync(fd_) == 0;
    ok = ::close(std::exchange(fd_, -1)) == 0 && ok;
    ok = ok && ::rename(temp_.c_str(), target_.c_str()) == 0;
    if (ok) {
        // The partial name no longer exists after the rename, so abandon() must find nothing to
        // unlink.
        temp_.clear();
    }
    abandon();
    return ok;
}

void partial_file::abandon() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace talverno::audio
