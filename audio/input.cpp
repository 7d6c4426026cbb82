/*
 * Opens a path or standard input, measures it if it can seek, and sniffs its first bytes without
 * losing them for the later reader. Regular files are sniffed without moving the position, while
 * bytes taken from a pipe are kept in the prefix.
 */
#include "audio/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace talverno::audio {

// Also closes the stream after open_input has failed part way, since its error returns leave the
// file open in the struct.
input_file::~input_file() {
    if (file != nullptr) {
        std::fclose(file);
    }
}

open_status open_input(const std::string& name, input_file& in) {
    in.name = name;
    in.is_stdin = name == "-";
    if (in.is_stdin) {
        // A duplicate, so that closing the stream leaves descriptor 0 open.
        const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        in.file = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
        if (in.file == nullptr && fd >= 0) {
            ::close(fd);
        }
    } else {
        in.file = std::fopen(name.c_str(), "rb");
    }
    if (in.file == nullptr || ::fstat(::fileno(in.file), &in.info) != 0 ||
        S_ISDIR(in.info.st_mode)) {
        return open_status::cannot_open;
    }
    const bool stream_like = S_ISFIFO(in.info.st_mode) || S_ISSOCK(in.info.st_mode);
    if (!(in.is_stdin && stream_like)) {
        // Measured by seeking to the end and telling the position.
        long size = -1;
        if (std::fseek(in.file, 0L, SEEK_END) != 0 || (size = std::ftell(in.file)) == -1L ||
            std::fseek(in.file, 0L, SEEK_SET) != 0) {
            // Standard input that cannot seek, a terminal for instance, is not an error: it stays
            // unseekable and is read like a pipe below.
            if (!in.is_stdin) {
                return open_status::cannot_measure;
            }
        } else {
            in.seekable = true;
            in.size = size;
        }
    }
    unsigned char head[SNIFF_BYTES];
    std::size_t n = 0;
    const int fd = ::fileno(in.file);
    if (in.seekable && S_ISREG(in.info.st_mode)) {
        while (n < SNIFF_BYTES) {
            // pread leaves the file position at 0, so the source still starts at the first byte.
            const ssize_t r = ::pread(fd, head + n, SNIFF_BYTES - n, static_cast<off_t>(n));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                break;  // a read error shows again, and is reported, when reading
            }
            n += static_cast<std::size_t>(r);
        }
    } else if (!in.seekable) {
        // Standard input is a pipe: what is read to sniff is kept and read again.
        while (n < SNIFF_BYTES) {
            // A pipe may deliver fewer bytes than asked for, so reading goes on until the buffer
            // is full or the input ends.
            const ssize_t r = ::read(fd, head + n, SNIFF_BYTES - n);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r < 0) {
                return open_status::cannot_read;
            }
            if (r == 0) {
                break;
            }
            n += static_cast<std::size_t>(r);
        }
        in.prefix.assign(reinterpret_cast<const char*>(head), n);
    }
    in.kind = sniff(head, n);
    return open_status::ok;
}

}  // namespace talverno::audio
