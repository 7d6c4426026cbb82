// The integrity of an Ogg stream (Vorbis, Opus, FLAC in Ogg) as its bytes
// go by: libsndfile's decoders skip what libogg drops (a page whose
// checksum fails, bytes that are no page) and end quietly where a cut file
// ends, so a damaged stream would read as a shorter one. Checked here, by
// libogg: every page's checksum, each logical stream's page sequence from
// its first page to its end-of-stream page, and nothing cut at the end.
#ifndef TALVERNO_AUDIO_OGG_CHECK_H
#define TALVERNO_AUDIO_OGG_CHECK_H

#include <cstddef>
#include <memory>
#include <string>

#include "audio/stream_check.h"

namespace talverno::audio {

class ogg_check final : public stream_check {
public:
    ogg_check();
    ~ogg_check() override;
    ogg_check(const ogg_check&) = delete;
    ogg_check& operator=(const ogg_check&) = delete;

    void feed(const char* data, std::size_t n) noexcept override;
    // Empty, or the problem and where ("stream 1 ends after page 9 without
    // its end-of-stream page (the file is cut)").
    std::string finish() override;
    std::string damage() const override;

private:
    struct state;
    void take_pages() noexcept;
    void take_pages_or_throw();

    std::unique_ptr<state> s_;
};

}  // namespace talverno::audio

#endif
