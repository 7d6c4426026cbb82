// The integrity of an Ogg stream (Vorbis, Opus, FLAC in Ogg) as its bytes
// go by: libsndfile's decoders skip what libogg drops (a page whose
// checksum fails, bytes that are no page) and end quietly where a cut file
// ends, so a damaged stream would read as a shorter one. Checked here, by
// libogg: every page's checksum, each logical stream's page sequence from
// its first page to its end-of-stream page, and nothing cut at the end.
#ifndef TALVERNO_AUDIO_OGG_CHECK_H
#define TALVERNO_AUDIO_OGG_CHECK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace talverno::audio {

class ogg_check {
public:
    ogg_check();
    ~ogg_check();
    ogg_check(const ogg_check&) = delete;
    ogg_check& operator=(const ogg_check&) = delete;

    // Takes the next n bytes of the stream. Never throws: memory that runs
    // out is kept and thrown by finish().
    void feed(const char* data, std::size_t n) noexcept;

    // At the end of the stream: empty when it was sound, else what is wrong
    // and where ("page 7 of stream 1 fails its checksum (byte 40960)").
    // Throws std::bad_alloc when feed() ran out of memory.
    std::string finish();

private:
    struct state;
    void take_pages() noexcept;

    std::unique_ptr<state> s_;
};

// Reads the file open on fd from its start (pread: the offset stays) into
// an ogg_check; empty when the stream is sound, else its problem or a read
// error's text. Throws std::bad_alloc.
std::string check_ogg_file(int fd);

}  // namespace talverno::audio

#endif
