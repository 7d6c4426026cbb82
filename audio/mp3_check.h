// The frame sequence of an MP3 stream, by libmpg123's parser (no decoding):
// libsndfile's MP3 reader lets mpg123 resynchronise past a frame whose
// header is damaged (the frames after it are lost, or taken from bytes that
// are no frame) and ends quietly inside a cut last frame. Here the stream
// must go from frame to frame without a resynchronisation, and end where a
// frame (or a tag after the frames) ends. Damage inside a frame's audio data
// cannot be seen: MP3 frames carry no checksum of their audio.
#ifndef TALVERNO_AUDIO_MP3_CHECK_H
#define TALVERNO_AUDIO_MP3_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/stream_check.h"

struct mpg123_handle_struct;

namespace talverno::audio {

class mp3_check final : public stream_check {
public:
    mp3_check();
    ~mp3_check() override;
    mp3_check(const mp3_check&) = delete;
    mp3_check& operator=(const mp3_check&) = delete;

    void feed(const char* data, std::size_t n) noexcept override;
    // Empty, or the problem and where ("no frame where frame 2 should be,
    // at byte 964 (a damaged frame header, or bytes that are no frame)").
    std::string finish() override;
    std::string damage() const override;

private:
    void take_frames() noexcept;

    mpg123_handle_struct* mh_ = nullptr;
    bool out_of_memory_ = false;
    std::uint64_t fed_ = 0;    // bytes fed
    std::uint64_t frames_ = 0;  // audio frames parsed (an encoder's header frame is none)
    std::string problem_;
};

}  // namespace talverno::audio

#endif
