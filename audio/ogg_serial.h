// Ogg streams with a serial number of the caller's choosing: libsndfile
// draws each logical stream's serial number from the clock, so that two
// runs of one job would differ; the pages it writes are given another one
// here (and their checksums made again), in a stream or in a file.
#ifndef TALVERNO_AUDIO_OGG_SERIAL_H
#define TALVERNO_AUDIO_OGG_SERIAL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace talverno::audio {

// Gives every Ogg page of a byte stream the serial number `serial`. Bytes
// go in as they come; whole pages come out, the same length as they went
// in. Bytes that do not form an Ogg page pass unchanged.
class ogg_serial_stamp {
public:
    explicit ogg_serial_stamp(std::uint32_t serial) : serial_(serial) {}

    // Takes n bytes of the stream; appends to `out` the pages (and other
    // bytes) complete so far.
    void feed(const char* data, std::size_t n, std::string& out);

    // Appends what is still held (an incomplete page, unchanged) to `out`;
    // at the end of the stream.
    void finish(std::string& out);

private:
    std::uint32_t serial_;
    std::string held_;
};

// Gives every Ogg page of the file open on fd (for reading and writing)
// the serial number `serial`, in place. False on a read or write error.
bool stamp_ogg_file(int fd, std::uint32_t serial);

}  // namespace talverno::audio

#endif
