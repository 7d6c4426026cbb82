#include "audio/replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace talverno::audio {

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
    bool ok = ::fsync(fd_) == 0;
    ok = ::close(std::exchange(fd_, -1)) == 0 && ok;
    ok = ok && ::rename(temp_.c_str(), target_.c_str()) == 0;
    if (ok) {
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
