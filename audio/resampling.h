// Sample-rate conversion for whole streams (libsoxr, very high quality,
// linear phase), in blocks of any length: a stream of N input frames gives
// exactly the frame count the caller names at the end, time-aligned with the
// input (no filter delay at the start). Shared by the program and the module.
#ifndef TALVERNO_AUDIO_RESAMPLING_H
#define TALVERNO_AUDIO_RESAMPLING_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talverno::audio {

// Status codes of the converter: 0 for success, negative for errors.
enum resample_status : int {
    RESAMPLE_OK = 0,
    RESAMPLE_ERR_RATE = -1,      // a rate is 0
    RESAMPLE_ERR_CHANNELS = -2,  // the channel count is 0
    RESAMPLE_ERR_LIBRARY = -3,   // libsoxr refused or failed (its reason: library_reason())
    RESAMPLE_ERR_STATE = -4,     // process() after finish(), or finish() twice
    RESAMPLE_ERR_ALLOC = -5,     // memory could not be allocated
    RESAMPLE_ERR_ENGINE = -6,    // SOXR_USE_SIMD is not 0: libsoxr would pick its engine itself
};

// Sets SOXR_USE_SIMD=0 (whatever it was), libsoxr's scalar engine: the same bytes on every
// machine. Call once per process before any thread starts and any resampler is made.
void use_fixed_resampling_engine();

// A one-line English text for a status code (an unknown code has a text too).
// The text is static: do not free or modify it.
const char* resample_strerror(int status);

// libsoxr's version text, "libsoxr-0.1.3" style. Static text.
const char* resampler_version();

// Frames that `in_frames` frames at in_rate last at out_rate, rounded to the
// nearest frame (halves up). Pass it to finish() for a conversion there.
// Rates must be non-zero; the result is exact for in_frames * out_rate < 2^64.
std::uint64_t converted_frames(std::uint64_t in_frames, unsigned in_rate, unsigned out_rate);

// One conversion of interleaved double frames from in_rate to out_rate.
// Move-only; owns its libsoxr state; no process-wide state.
class resampler {
public:
    // Sets up a conversion; check status() before use (on failure nothing
    // else may be called but status(), library_reason() and the destructor).
    resampler(unsigned in_rate, unsigned out_rate, unsigned channels);
    ~resampler();
    resampler(resampler&& other) noexcept;
    resampler& operator=(resampler&& other) noexcept;
    resampler(const resampler&) = delete;
    resampler& operator=(const resampler&) = delete;

    // RESAMPLE_OK, or the error of construction or of the last failed call.
    int status() const { return status_; }
    // libsoxr's own text for RESAMPLE_ERR_LIBRARY ("" otherwise); static text.
    const char* library_reason() const { return reason_; }

    // Converts `frames` interleaved frames of `in` and appends the converted
    // frames that are ready to `out`. Returns RESAMPLE_OK or an error code.
    int process(const double* in, std::size_t frames, std::vector<double>& out);

    // Makes room for process() calls of up to `frames` frames, so that they allocate nothing
    // here (libsoxr's own buffers aside; the caller's `out` needs its own room).
    void reserve(std::size_t frames);

    // Ends the input and appends the rest, so that exactly total_out frames
    // have been appended over the whole stream (the tail is cut or padded with
    // zeros). total_out: converted_frames(frames_in(), ...), or for the way
    // back of a round trip the original count; nothing already appended is
    // taken back (frames_out() never exceeds either of these before finish).
    int finish(std::uint64_t total_out, std::vector<double>& out);

    // Frames given to process() so far, and frames appended so far.
    std::uint64_t frames_in() const { return frames_in_; }
    std::uint64_t frames_out() const { return frames_out_; }

private:
    void release();
    void deliver(std::uint64_t cap, std::vector<double>& out);

    void* soxr_ = nullptr;  // the soxr_t handle
    unsigned in_rate_ = 0;
    unsigned out_rate_ = 0;
    unsigned channels_ = 0;
    int status_ = RESAMPLE_OK;
    const char* reason_ = "";
    bool finished_ = false;
    std::uint64_t frames_in_ = 0;
    std::uint64_t frames_out_ = 0;
    std::vector<double> pending_;  // converted frames held back (interleaved)
    std::vector<double> scratch_;
};

}  // namespace talverno::audio

#endif
