/*
 * Lets libsndfile work on a descriptor through callbacks: each class fills an SF_VIRTUAL_IO table
 * and gives it to sf_open_virtual with its own address, which comes back as the void pointer of
 * every callback. The position libsndfile sees is a number in the object, so a seek never moves
 * the descriptor's offset. The two block classes pass explicit offsets to pread and pwrite, while
 * appending_file sends bytes in order through write_all. Callbacks can only return counts, so a
 * failure is also kept in the object for its owner to ask about after the libsndfile call.
 */
#include "audio/sf_virtual.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace talverno::audio {

SNDFILE* appending_file::open(SF_INFO& info, int fd) {
    fd_ = fd;
    io_.get_filelen = [](void* u) { return static_cast<appending_file*>(u)->end_; };
    io_.seek = [](sf_count_t offset, int whence, void* u) {
        auto* f = static_cast<appending_file*>(u);
        const sf_count_t base = whence == SEEK_SET   ? 0
                                : whence == SEEK_CUR ? f->position_
                                                     : f->end_;
        // A target before the start becomes 0 here; the two block classes refuse it with -1 and
        // keep their position.
        f->position_ = std::max<sf_count_t>(0, base + offset);
        return f->position_;
    };
    io_.read = [](void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io_.write = [](const void* p, sf_count_t count, void* u) {
        auto* f = static_cast<appending_file*>(u);
        if (f->fd_ >= 0) {
            const auto* bytes = static_cast<const char*>(p);
            sf_count_t skip = 0;
            // Bytes below end_ have already gone out, so only the part past it is sent. With
            // position_ 90, end_ 100 and count 30, skip is 10, 20 bytes are written and end_
            // becomes 120. A rewrite of 42 bytes at 0 sends nothing, yet returns 42 so that
            // libsndfile goes on.
            if (f->position_ < f->end_) {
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
        f->position_ += count;
        f->end_ = std::max(f->end_, f->position_);
        return count;
    };
    io_.tell = [](void* u) { return static_cast<appending_file*>(u)->position_; };
    return sf_open_virtual(&io_, SFM_WRITE, &info, this);
}

SNDFILE* block_reader::open(SF_INFO& info, int fd) {
    fd_ = fd;
    // Needed before sf_open_virtual below, which already reads the header through these callbacks.
    buffer_ = std::make_unique<char[]>(READ_BLOCK);
    io_.get_filelen = [](void* u) -> sf_count_t {
        // What libsndfile measures of a descriptor: the size fstat gives.
        struct stat st {};
        return ::fstat(static_cast<block_reader*>(u)->fd_, &st) == 0 ? st.st_size : -1;
    };
    io_.seek = [](sf_count_t offset, int whence, void* u) {
        auto* r = static_cast<block_reader*>(u);
        sf_count_t base = 0;
        if (whence == SEEK_CUR) {
            base = r->position_;
        } else if (whence == SEEK_END) {
            base = r->io_.get_filelen(u);
        }
        if (base < 0 || base + offset < 0) {
            return sf_count_t{-1};
        }
        // The buffer is kept: read() checks whether the new position still lies inside it, so a
        // short seek back costs no system call.
        r->position_ = base + offset;
        return r->position_;
    };
    io_.read = [](void* p, sf_count_t count, void* u) {
        return static_cast<block_reader*>(u)->read(p, count);
    };
    io_.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io_.tell = [](void* u) { return static_cast<block_reader*>(u)->position_; };
    return sf_open_virtual(&io_, SFM_READ, &info, this);
}

sf_count_t block_reader::read(void* to, sf_count_t count) {
    auto* out = static_cast<char*>(to);
    sf_count_t done = 0;
    while (done < count && failure_.empty()) {
        // The buffer covers file offsets start_ to start_ + held_, the end excluded. For 512 bytes
        // at 262000 with the first 262144 held, this pass copies 144; the next finds the position
        // outside, refills from 262144 and copies the other 368.
        if (position_ >= start_ && position_ < start_ + static_cast<sf_count_t>(held_)) {
            const auto at = static_cast<std::size_t>(position_ - start_);
            const std::size_t n = std::min(held_ - at, static_cast<std::size_t>(count - done));
            std::memcpy(out + done, buffer_.get() + at, n);
            done += static_cast<sf_count_t>(n);
            position_ += static_cast<sf_count_t>(n);
            continue;
        }
        const ssize_t got = ::pread(fd_, buffer_.get(), READ_BLOCK, static_cast<off_t>(position_));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Once set, this text ends the loop at its first test, so later reads return 0 without
            // asking the system again.
            failure_ = std::string("System error : ") + std::strerror(errno) + ".";
            break;
        }
        start_ = position_;
        held_ = static_cast<std::size_t>(got);
        if (got == 0) {
            break;  // the end
        }
    }
    return done;
}

SNDFILE* block_writer::open(SF_INFO& info, int fd) {
    fd_ = fd;
    buffer_ = std::make_unique<char[]>(WRITE_BLOCK);
    // The length comes from end_, not from fstat, because bytes still in the buffer are not in the
    // file yet.
    io_.get_filelen = [](void* u) { return static_cast<block_writer*>(u)->end_; };
    io_.seek = [](sf_count_t offset, int whence, void* u) {
        auto* w = static_cast<block_writer*>(u);
        const sf_count_t base = whence == SEEK_SET   ? 0
                                : whence == SEEK_CUR ? w->position_
                                                     : w->end_;
        if (base + offset < 0) {
            return sf_count_t{-1};
        }
        w->position_ = base + offset;
        return w->position_;
    };
    io_.read = [](void* p, sf_count_t count, void* u) -> sf_count_t {
        // libsndfile reads nothing back of a file it writes; should it,
        // what is held is written first.
        auto* w = static_cast<block_writer*>(u);
        if (!w->flush()) {
            return 0;
        }
        const ssize_t got =
            ::pread(w->fd_, p, static_cast<std::size_t>(count), static_cast<off_t>(w->position_));
        if (got <= 0) {
            return 0;
        }
        w->position_ += got;
        return got;
    };
    io_.write = [](const void* p, sf_count_t count, void* u) {
        return static_cast<block_writer*>(u)->write(p, count);
    };
    io_.tell = [](void* u) { return static_cast<block_writer*>(u)->position_; };
    return sf_open_virtual(&io_, SFM_WRITE, &info, this);
}

sf_count_t block_writer::write(const void* from, sf_count_t count) {
    if (count <= 0) {
        return 0;
    }
    const auto n = static_cast<std::size_t>(count);
    // The buffer holds one unbroken run, so a write that doesn't continue it, such as a header
    // rewrite at 0, forces the run out first. So does one that would overflow: 32 writes of 8192
    // bytes fill the buffer exactly, and the 33rd flushes it.
    if (position_ != start_ + static_cast<sf_count_t>(held_) || held_ + n > WRITE_BLOCK) {
        if (!flush()) {
            return 0;
        }
    }
    if (held_ == 0) {
        start_ = position_;
    }
    // Nothing is held at this point, since any held byte plus n would have exceeded WRITE_BLOCK
    // and been flushed above. The caller's bytes can therefore go straight to the file without
    // overtaking older ones.
    if (n >= WRITE_BLOCK) {
        const auto* p = static_cast<const char*>(from);
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(fd_, p + done, n - done,
                                       static_cast<off_t>(position_) + static_cast<off_t>(done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                failed_ = true;
                return 0;
            }
            done += static_cast<std::size_t>(w);
        }
    } else {
        std::memcpy(buffer_.get() + held_, from, n);
        held_ += n;
    }
    position_ += count;
    end_ = std::max(end_, position_);
    return count;
}

bool block_writer::flush() {
    for (std::size_t done = 0; done < held_ && !failed_;) {
        const ssize_t w = ::pwrite(fd_, buffer_.get() + done, held_ - done,
                                   static_cast<off_t>(start_) + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            failed_ = true;
        } else {
            done += static_cast<std::size_t>(w);
        }
    }
    // Emptied on failure too: the unwritten bytes are dropped, and failed_ stays set so that
    // finish() still reports the loss.
    held_ = 0;
    return !failed_;
}

bool block_writer::finish() {
    return flush();
}

bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        // A pipe may take fewer bytes than asked, hence the loop; a result of 0 has to end it, or
        // it would spin forever. Part of the data may already be out when this returns false.
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace talverno::audio
