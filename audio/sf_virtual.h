// libsndfile's virtual I/O on a file that only grows at its end: what a
// trial open in memory (formats.cpp) and FLAC to a pipe (sndfile_sink.cpp)
// both need. libsndfile may seek back and rewrite what it wrote before; such
// rewrites are counted but dropped, and bytes written past the end go out to
// a descriptor, or nowhere.
#ifndef TALVERNO_AUDIO_SF_VIRTUAL_H
#define TALVERNO_AUDIO_SF_VIRTUAL_H

#include <sndfile.h>

#include <cstddef>

namespace talverno::audio {

// A write-only file for libsndfile that keeps a position and a length.
class appending_file {
public:
    appending_file() = default;
    appending_file(const appending_file&) = delete;
    appending_file& operator=(const appending_file&) = delete;

    // Opens libsndfile to write `info` here: bytes past the end go to fd (not
    // owned; -1: nowhere, a trial in memory that keeps no bytes). Null on
    // failure (sf_strerror(nullptr) says why). Call once; this object must
    // outlive the handle.
    SNDFILE* open(SF_INFO& info, int fd);

    // Whether a write to the descriptor failed, or one would have left a gap
    // that a pipe cannot hold (the write then reported nothing written).
    bool failed() const { return failed_; }

private:
    SF_VIRTUAL_IO io_{};
    int fd_ = -1;
    sf_count_t position_ = 0;
    sf_count_t end_ = 0;
    bool failed_ = false;
};

// Writes all n bytes of data to fd, again after an interruption. False on
// an error (errno says why) or a write that takes nothing.
bool write_all(int fd, const void* data, std::size_t n);

}  // namespace talverno::audio

#endif
