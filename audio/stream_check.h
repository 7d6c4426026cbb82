// A check of a compressed stream's integrity beside its decoder, fed the
// stream's bytes as they go by: what libsndfile's decoders pass over quietly
// (ogg_check.h, mp3_check.h).
#ifndef TALVERNO_AUDIO_STREAM_CHECK_H
#define TALVERNO_AUDIO_STREAM_CHECK_H

#include <cstddef>
#include <string>

namespace talverno::audio {

class stream_check {
public:
    virtual ~stream_check() = default;
    // Takes the next n bytes of the stream. Never throws (it may run on a
    // pipe's feeding thread): memory that runs out is kept for finish().
    virtual void feed(const char* data, std::size_t n) noexcept = 0;
    // At the end of the stream: empty when it was sound, else what is wrong
    // and where. Throws std::bad_alloc when feed() ran out of memory.
    virtual std::string finish() = 0;
    // The damage in the bytes fed so far, before the end is known ("" when
    // none is seen yet).
    virtual std::string damage() const = 0;
};

// Feeds the file open on fd, from its start (pread: the offset stays), to
// check; returns its finish(), or a read error's text. Throws std::bad_alloc.
std::string check_file(int fd, stream_check& check);

}  // namespace talverno::audio

#endif
