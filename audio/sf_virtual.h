// libsndfile's virtual I/O: on a file that only grows at its end, what a
// trial open in memory (formats.cpp) and FLAC to a pipe (sndfile_sink.cpp)
// both need (libsndfile may seek back and rewrite what it wrote before; such
// rewrites are counted but dropped, and bytes written past the end go out to
// a descriptor, or nowhere); and reading a file in large blocks.
#ifndef TALVERNO_AUDIO_SF_VIRTUAL_H
#define TALVERNO_AUDIO_SF_VIRTUAL_H

#include <sndfile.h>

#include <cstddef>
#include <memory>
#include <string>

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

// A seekable file read for libsndfile through a buffer of large reads:
// libsndfile asks for a block's bytes at a time (512 for 256 16-bit
// samples), the system is asked for READ_BLOCK bytes at a time.
class block_reader {
public:
    static constexpr std::size_t READ_BLOCK = std::size_t{1} << 18;

    block_reader() = default;
    block_reader(const block_reader&) = delete;
    block_reader& operator=(const block_reader&) = delete;

    // Opens libsndfile to read fd (not owned; keep it open while the handle
    // is) from its start, filling info. Null on failure (sf_strerror(nullptr)
    // says why, or failure() when a read failed). Call once; this object
    // must outlive the handle.
    SNDFILE* open(SF_INFO& info, int fd);

    // After a read from the file failed (libsndfile then saw its end there):
    // the text libsndfile gives for a failed read of a descriptor, "System
    // error : <the system's text>."; "" while no read failed.
    const std::string& failure() const { return failure_; }

private:
    sf_count_t read(void* to, sf_count_t count);

    SF_VIRTUAL_IO io_{};
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    sf_count_t start_ = 0;     // file offset of buffer_[0]
    std::size_t held_ = 0;     // valid bytes in buffer_
    sf_count_t position_ = 0;  // libsndfile's position in the file
    std::string failure_;
};

// A file written for libsndfile through a buffer: the system is asked to
// take WRITE_BLOCK bytes at a time (libsndfile writes 8 KiB at a time when
// it converts), and at a seek or at the end whatever is held.
class block_writer {
public:
    static constexpr std::size_t WRITE_BLOCK = std::size_t{1} << 18;

    block_writer() = default;
    block_writer(const block_writer&) = delete;
    block_writer& operator=(const block_writer&) = delete;

    // Opens libsndfile to write `info` to fd (not owned; an empty file,
    // kept open until finish()). Null on failure (sf_strerror(nullptr) says
    // why). Call once; this object must outlive the handle.
    SNDFILE* open(SF_INFO& info, int fd);

    // Writes what is held; call after sf_close. False when a write to the
    // file failed, now or before (libsndfile was then told that its write
    // wrote nothing).
    bool finish();

private:
    sf_count_t write(const void* from, sf_count_t count);
    bool flush();

    SF_VIRTUAL_IO io_{};
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    sf_count_t start_ = 0;     // file offset of buffer_[0]
    std::size_t held_ = 0;     // bytes in buffer_ not yet written
    sf_count_t position_ = 0;  // libsndfile's position in the file
    sf_count_t end_ = 0;       // the file's length with what is held
    bool failed_ = false;
};

// Writes all n bytes of data to fd, again after an interruption. False on
// an error (errno says why) or a write that takes nothing.
bool write_all(int fd, const void* data, std::size_t n);

}  // namespace talverno::audio

#endif
