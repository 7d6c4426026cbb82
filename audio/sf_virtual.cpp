/*
 * Presents libsndfile with a seekable file while the descriptor only ever receives bytes in order.
 * The callbacks share one position and one length, reached through the user pointer. A write
 * compares the two to decide which bytes are new, and write_all sends those out.
 */
#include "audio/sf_virtual.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace talverno::audio {

SNDFILE* appending_file::open(SF_INFO& info, int fd) {
    fd_ = fd;
    io_.get_filelen = [](void* u) { return static_cast<appending_file*>(u)->end_; };
    io_.seek = [](sf_count_t offset, int whence, void* u) {
        auto* f = static_cast<appending_file*>(u);
        const sf_count_t base = whence == SEEK_SET   ? 0
                                : whence == SEEK_CUR ? f->position_
                                                     : f->end_;
        f->position_ = std::max<sf_count_t>(0, base + offset);
        return f->position_;
    };
    io_.read = [](void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io_.write = [](const void* p, sf_count_t count, void* u) {
        auto* f = static_cast<appending_file*>(u);
        // Without a descriptor only the position and length move, and gaps are allowed.
        if (f->fd_ >= 0) {
            const auto* bytes = static_cast<const char*>(p);
            sf_count_t skip = 0;
            if (f->position_ < f->end_) {
                // With position 0, end 100 and count 120, skip is 100 and only the last 20 bytes
                // go out.
                skip = std::min(count, f->end_ - f->position_);
            }
            if (f->position_ > f->end_) {
                f->failed_ = true;  // a gap cannot be written to a pipe
                return sf_count_t{0};
            }
            if (count > skip &&
                !write_all(f->fd_, bytes + skip, static_cast<std::size_t>(count - skip))) {
                f->failed_ = true;
                return sf_count_t{0};
            }
        }
        // The full count is reported, dropped bytes included, since a smaller one would look like
        // a short write.
        f->position_ += count;
        f->end_ = std::max(f->end_, f->position_);
        return count;
    };
    io_.tell = [](void* u) { return static_cast<appending_file*>(u)->position_; };
    return sf_open_virtual(&io_, SFM_WRITE, &info, this);
}

bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        // A zero return counts as failure, or the loop might never end.
        if (w <= 0) {
            return false;
        }
        // A write may take only part of the data; the loop continues with the rest.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace talverno::audio
