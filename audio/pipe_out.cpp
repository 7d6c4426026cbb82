/*
 * Regroups a stream of small writes into large blocks, using a pipe and a thread that reads it.
 * pump() collects the bytes in pending_, through the Ogg stamp when there is one, and writes out
 * the full blocks. finish() closes the write end, joins the thread and then deals with the
 * remainder itself.
 */
#include "audio/pipe_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
    std::string chunk(PIPE_BLOCK, '\0');
    for (;;) {
        const ssize_t n = ::read(read_end_, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (stamp_) {
            stamp_->feed(chunk.data(), static_cast<std::size_t>(n), pending_);
        } else {
            pending_.append(chunk, 0, static_cast<std::size_t>(n));
        }
        // Whole blocks only; after a failed write the rest is read and
        // dropped, so that the writer never waits on a full pipe.
        std::size_t at = 0;
        // With 150000 bytes pending, two blocks (131072 bytes) go out and 18928 stay for the next
        // round.
        while (pending_.size() - at >= PIPE_BLOCK) {
            if (!failed_ && !write_all(out_, pending_.data() + at, PIPE_BLOCK)) {
                failed_ = true;
            }
            wrote_any_ = true;
            at += PIPE_BLOCK;
        }
        pending_.erase(0, at);
    }
    if (stamp_) {
        stamp_->finish(pending_);
    }
}

bool pipe_out::finish(std::string* keep) {
    if (!thread_.joinable()) {
        return true;
    }
    ::close(std::exchange(write_end_, -1));
    // The closed write end gives pump() its end of file, provided no other copy of that descriptor
    // is open. After the join pending_ belongs to this thread.
    thread_.join();
    ::close(std::exchange(read_end_, -1));
    if (keep != nullptr) {
        *keep = std::move(pending_);
    } else if (!pending_.empty() && !failed_) {
        failed_ = !write_all(out_, pending_.data(), pending_.size());
        wrote_any_ = true;
    }
    pending_.clear();
    return !failed_;
}

}  // namespace talverno::audio
