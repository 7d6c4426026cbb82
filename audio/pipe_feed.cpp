/*
 * A background thread runs pump(), which copies bytes from the given descriptor into a socket pair
 * whose other end is fd(), showing each block to the check before sending it. Both waits, for
 * input and for room in the socket, also poll a wake pipe, so stop() can interrupt either. start()
 * comes first; drain() serves a check that needs the whole stream, and stop() then closes what the
 * object still holds.
 */
#include "audio/pipe_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace talverno::audio {

bool pipe_feed::start(int from, std::string prefix, stream_check* check) {
    int sv[2];
    int wake[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return false;
    }
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return false;
    }
    read_end_ = sv[0];
    wake_ = wake[1];
    const int write_end = sv[1];
    const int wake_read = wake[0];
    // For a thread that never began: all four descriptors are still this side's to close, and the
    // members go back to -1 so that stop() does not close them again.
    const auto close_all = [&] {
        ::close(std::exchange(read_end_, -1));
        ::close(std::exchange(wake_, -1));
        ::close(write_end);
        ::close(wake_read);
    };
    try {
        thread_ = std::thread([this, from, write_end, wake_read, check, prefix = std::move(prefix)] {
            pump(from, write_end, wake_read, prefix, check);
            ::close(write_end);
            ::close(wake_read);
        });
    } catch (const std::system_error&) {
        close_all();  // no thread to be had (no memory for its stack, a process limit)
        return false;
    } catch (const std::bad_alloc&) {
        close_all();
        throw;
    }
    return true;
}

void pipe_feed::stop() {
    // Closing the wake pipe's write end wakes the thread (its poll sees
    // the hang-up), without a write that could raise SIGPIPE.
    if (wake_ >= 0) {
        ::close(wake_);
        wake_ = -1;
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (read_end_ >= 0) {
        ::close(read_end_);
        read_end_ = -1;
    }
}

// Reading on empties the socket; without that the thread could wait for room forever and the join
// would not return.
bool pipe_feed::drain() {
    char buffer[1 << 14];
    for (;;) {
        const ssize_t r = ::read(read_end_, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            if (thread_.joinable()) {
                thread_.join();
            }
            return r == 0;
        }
    }
}

void pipe_feed::pump(int from, int to, int wake, const std::string& prefix, stream_check* check) {
    if (check != nullptr) {
        check->feed(prefix.data(), prefix.size());
    }
    if (!send_all(to, prefix.data(), prefix.size(), wake)) {
        return;
    }
    char buffer[1 << 16];
    for (;;) {
        pollfd fds[2] = {{from, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed_ = true;
            return;
        }
        // Tested before the read, so stop() wins even when input is waiting. Past here it is
        // `from` that ended the poll, so the read does not wait.
        if (fds[1].revents != 0) {
            return;
        }
        const ssize_t r = ::read(from, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            failed_ = true;
            return;
        }
        if (r > 0 && check != nullptr) {
            check->feed(buffer, static_cast<std::size_t>(r));
        }
        // A failed send, with the reader gone or stop() called, ends the copying without setting
        // failed_, which tells of the input side.
        if (r == 0 || !send_all(to, buffer, static_cast<std::size_t>(r), wake)) {
            return;
        }
    }
}

bool pipe_feed::send_all(int to, const char* p, std::size_t n, int wake) {
    while (n > 0) {
        pollfd fds[2] = {{to, POLLOUT, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (fds[1].revents != 0) {
            return false;
        }
        // MSG_DONTWAIT takes only what fits, where a blocking send would keep the thread from
        // seeing the wake pipe: of 65536 bytes, 40000 may go now and 25536 after the next poll.
        const ssize_t w = ::send(to, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace talverno::audio
