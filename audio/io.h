// What every audio source and sink shares: the description of a stream
// (audio_info), a source that reads frames in 16-bit scale (full scale 32768)
// and a sink that writes them. The rooms beside this one open them: raw_io.h
// (headerless 16-bit files), sndfile_source.h and sndfile_sink.h (the
// formats of libsndfile). Nothing here keeps process-wide state; libsndfile
// does on its open path, behind one lock (sndfile_lock.h).
#ifndef TALVERNO_AUDIO_IO_H
#define TALVERNO_AUDIO_IO_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mnru/rules.h"

namespace talverno::audio {

using mnru::PROCESSING_RATE;

// What a source delivers and a sink is made for.
struct audio_info {
    int format = 0;  // libsndfile major | subtype; 0 for headerless 16-bit
    unsigned rate = PROCESSING_RATE;
    unsigned channels = 1;
    bool length_known = false;
    std::uint64_t frames = 0;                          // when length_known
    std::vector<std::pair<int, std::string>> strings;  // SF_STR_ type, text
    std::vector<int> channel_map;                      // SF_CHANNEL_MAP_ values, or empty
    // For a sink: the serial number of an Ogg output's logical stream (any
    // value; the caller derives it from the job, so that every run of one
    // job writes the same bytes).
    std::uint32_t serial = 0;
};

// Reads frames, interleaved, in 16-bit scale.
class source {
public:
    virtual ~source() = default;
    const audio_info& info() const { return info_; }
    // Reads up to `frames` frames into out (room for frames * channels
    // values). Returns the frames read (0 at the end) or -1 on a read error.
    virtual std::int64_t read(double* out, std::size_t frames) = 0;
    // After a read error: what went wrong, where, for the console ("" when
    // there is nothing to say beyond the error itself).
    const std::string& failure() const { return failure_; }

protected:
    audio_info info_;
    std::string failure_;
};

// Writes frames, interleaved, in 16-bit scale, in the sink's encoding:
// integers rounded half away from zero and saturated (NaN as 0), floats as
// they are.
class sink {
public:
    virtual ~sink() = default;
    // Writes `frames` frames of `in`; false on a write error.
    virtual bool write(const double* in, std::size_t frames) = 0;
    // Completes the output (flush, close, and for a file written beside its
    // name the rename over it); false on any error, and then no half-written
    // audio file is left under the output's name.
    virtual bool close() = 0;
    // Why write() or close() failed, when the sink knows more than "it
    // failed"; "" otherwise.
    virtual std::string failure_reason() const { return {}; }
    // Has `f` called before each time the sink hands audio to the system
    // (a write that may block, fail or end the process on a closed pipe).
    void before_writing(std::function<void()> f) { before_writing_ = std::move(f); }

protected:
    void about_to_write() const {
        if (before_writing_) {
            before_writing_();
        }
    }

private:
    std::function<void()> before_writing_;
};

// Status of opening an output.
enum class sink_status { ok, same_file, cannot_open, cannot_pipe };

}  // namespace talverno::audio

#endif
