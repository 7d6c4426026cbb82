/*
 * Bytes go into mpg123's feed buffer as they arrive, and the parser is then stepped frame by frame
 * until it asks for more. The first failure, damage or lack of memory, sticks: later bytes are
 * ignored and finish() reports it. A cut end shows only in finish(), because until then an
 * incomplete frame may still be completed.
 */
#include "audio/mp3_check.h"

#include <mpg123.h>

#include <new>

namespace talverno::audio {

mp3_check::mp3_check() {
    int error = MPG123_OK;
    mh_ = mpg123_new(nullptr, &error);
    if (mh_ == nullptr || mpg123_param(mh_, MPG123_ADD_FLAGS, MPG123_NO_RESYNC | MPG123_QUIET,
                                       0.0) != MPG123_OK ||
        mpg123_open_feed(mh_) != MPG123_OK) {
        out_of_memory_ = true;  // what these fail on
    }
}

mp3_check::~mp3_check() {
    if (mh_ != nullptr) {
        mpg123_delete(mh_);
    }
}

void mp3_check::feed(const char* data, std::size_t n) noexcept {
    // Also keeps a null handle from reaching mpg123 when the constructor failed.
    if (out_of_memory_ || !problem_.empty() || n == 0) {
        return;
    }
    if (mpg123_feed(mh_, reinterpret_cast<const unsigned char*>(data), n) != MPG123_OK) {
        out_of_memory_ = true;
        return;
    }
    fed_ += n;
    take_frames();
}

void mp3_check::take_frames() noexcept {
    for (;;) {
        const int r = mpg123_framebyframe_next(mh_);
        if (r == MPG123_OK || r == MPG123_NEW_FORMAT) {  // the first frame: a new format
            ++frames_;
            continue;
        }
        if (r == MPG123_NEED_MORE || r == MPG123_DONE) {
            return;
        }
        // Building the text can allocate, and an exception leaving this noexcept method would end
        // the program.
        try {
            problem_ = "no frame where frame " + std::to_string(frames_ + 1) + " should be, at byte " +
                       std::to_string(mpg123_tell_stream(mh_)) +
                       " (a damaged frame header, or bytes that are no frame)";
        } catch (const std::bad_alloc&) {
            out_of_memory_ = true;
        }
        return;
    }
}

std::string mp3_check::damage() const { return problem_; }

std::string mp3_check::finish() {
    if (out_of_memory_) {
        throw std::bad_alloc();
    }
    if (!problem_.empty()) {
        return problem_;
    }
    const off_t parsed = mpg123_tell_stream(mh_);
    // Bytes fed beyond the parser's position belong to an unfinished frame: with 9 frames parsed
    // up to byte 3800 and 4000 fed, the text names frame 10 and byte 4000.
    if (parsed >= 0 && static_cast<std::uint64_t>(parsed) < fed_) {
        return "it ends inside frame " + std::to_string(frames_ + 1) + ", at byte " +
               std::to_string(fed_) + " (the file is cut)";
    }
    return {};
}

}  // namespace talverno::audio
