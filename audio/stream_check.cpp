/*
 * Passes a file through a stream_check in order, in pieces of at most 64 KiB, however long it is.
 */
#include "audio/stream_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace talverno::audio {

std::string check_file(int fd, stream_check& check) {
    std::vector<char> chunk(1u << 16);
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::strerror(errno);
        }
        if (n == 0) {
            break;
        }
        // Advancing by n, not the buffer size, keeps a short read from skipping bytes.
        at += n;
        check.feed(chunk.data(), static_cast<std::size_t>(n));
    }
    return check.finish();
}

}  // namespace talverno::audio
