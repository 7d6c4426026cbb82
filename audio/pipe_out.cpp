#include "audio/pipe_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "audio/sf_virtual.h"

namespace talverno::audio {

bool pipe_out::start(int out, bool ogg, std::uint32_t serial) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    out_ = out;
    read_end_ = ends[0];
    write_end_ = ends[1];
    if (ogg) {
        stamp_.emplace(serial);
    }
    try {
        // The descriptors and stamp_ are set before this point because the new thread reads them
        // without a lock.
        thread_ = std::thread([this] { pump(); });
    } catch (const std::system_error&) {
        ::close(std::exchange(read_end_, -1));
        ::close(std::exchange(write_end_, -1));
        return false;
    }
    return true;
}

void pipe_out::pump() {
    // Memory that runs out here is told by finish(), on the caller's thread:
    // an exception must not leave the thread. The buffer is the thread's own.
    char chunk[PIPE_BLOCK];
    for (;;) {
        const ssize_t n = ::read(read_end_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // After a failure the rest is read and dropped, so that the writer
        // never waits on a full pipe.
        if (out_of_memory_) {
            continue;
        }
        try {
            take(chunk, static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
            out_of_memory_ = true;
        }
    }
    if (stamp_ && !out_of_memory_) {
        try {
            stamp_->finish(pending_);
        } catch (const std::bad_alloc&) {
            out_of_memory_ = true;
        }
    }
}

void pipe_out::take(const char* data, std::size_t n) {
    if (stamp_) {
        stamp_->feed(data, n, pending_);
    } else {
        pending_.append(data, n);
    }
    // Whole blocks only; after a failed write nothing more is written.
    std::size_t at = 0;
    while (pending_.size() - at >= PIPE_BLOCK) {
        if (!failed_ && !write_all(out_, pending_.data() + at, PIPE_BLOCK)) {
            failed_ = true;
        }
        wrote_any_ = true;
        at += PIPE_BLOCK;
    }
    pending_.erase(0, at);
}

bool pipe_out::end(std::string* keep) noexcept {
    if (!thread_.joinable()) {
        return true;
    }
    ::close(std::exchange(write_end_, -1));
    thread_.join();
    ::close(std::exchange(read_end_, -1));
    if (out_of_memory_) {
        pending_.clear();
        return false;
    }
    if (keep != nullptr) {
        *keep = std::move(pending_);
    } else if (!pending_.empty() && !failed_) {
        failed_ = !write_all(out_, pending_.data(), pending_.size());
        wrote_any_ = true;
    }
    pending_.clear();
    return !failed_;
}

bool pipe_out::finish(std::string* keep) {
    const bool written = end(keep);
    if (std::exchange(out_of_memory_, false)) {
        throw std::bad_alloc();
    }
    return written;
}

void pipe_out::stop() noexcept {
    end(nullptr);
}

}  // namespace talverno::audio
