// TALVERNO for C++: RAII over the C interface of talverno.h, nothing more.
// Needs C++17; with C++20 (std::span) Stream::process also takes spans.
#ifndef TALVERNO_TALVERNO_HPP
#define TALVERNO_TALVERNO_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#if __cplusplus >= 202002L || (defined(_MSVC_LANG) && _MSVC_LANG >= 202002L)
#include <span>
#endif

#include "talverno/talverno.h"

namespace talverno {

// A failed call: what() is the status code's text (talverno_strerror), code() the code.
// Thrown by Stream and LevelMeter; code() is one of talverno.h's TALVERNO_ERR_ codes.
class Error : public std::runtime_error {
public:
    // An error for code, with the code's text as what().
    // Any int is accepted; an unknown code gets talverno_strerror's text for one.
    explicit Error(int code) : std::runtime_error(talverno_strerror(code)), code_(code) {}
    // The status code this error was made with.
    // Never TALVERNO_OK for an error Stream throws.
    int code() const noexcept { return code_; }

private:
    int code_;
};

// One stream (one channel); see talverno.h for what a stream promises.
// Move-only; a moved-from Stream holds nothing and must not process.
class Stream {
public:
    // Creates the stream: Q in dB, mode 'M', 'N' or 'S' (either case), seed 0 for the
    // standard noise, threads the threads it may use (see talverno_create_threaded). Throws
    // Error on a bad mode, Q or thread count, when memory runs out or a thread can't start.
    Stream(double q_db, char mode, std::uint32_t seed = 0, int threads = 1) {
        int error = TALVERNO_OK;
        st_ = talverno_create_threaded(q_db, mode, seed, threads, &error);
        if (st_ == nullptr) {
            throw Error(error);
        }
    }
    // Takes other's stream, leaving other empty (it may only be destroyed or assigned).
    // Never throws.
    Stream(Stream&& other) noexcept : st_(std::exchange(other.st_, nullptr)) {}
    // Frees this stream and takes other's, leaving other empty; self-assignment keeps it.
    // Never throws.
    Stream& operator=(Stream&& other) noexcept {
        if (this != &other) {
            talverno_destroy(st_);
            st_ = std::exchange(other.st_, nullptr);
        }
        return *this;
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Frees the stream and ends its helper threads.
    // No handle from get() may be used afterwards.
    ~Stream() { talverno_destroy(st_); }

    // Degrades in_count 16-bit samples from in into out (rounded and saturated); out has room
    // for out_count. Throws Error: TALVERNO_ERR_LENGTH if out_count < in_count (nothing is
    // processed), TALVERNO_ERR_NULL for a null pointer with a count > 0. in and out may be
    // the same memory, but must not otherwise overlap.
    void process(const std::int16_t* in, std::size_t in_count, std::int16_t* out,
                 std::size_t out_count) {
        check_length(in_count, out_count);
        check(talverno_process_s16(st_, in, out, in_count));
    }

    // Degrades in_count values in 16-bit scale from in into out (unrounded); out has room for
    // out_count. Throws Error: TALVERNO_ERR_LENGTH if out_count < in_count (nothing is
    // processed), TALVERNO_ERR_NULL for a null pointer with a count > 0. in and out may be
    // the same memory, but must not otherwise overlap.
    void process(const double* in, std::size_t in_count, double* out, std::size_t out_count) {
        check_length(in_count, out_count);
        check(talverno_process_f64(st_, in, out, in_count));
    }

#ifdef __cpp_lib_span
    // As the pointer form, for 16-bit samples: out must be at least as long as in, and may
    // be the same memory. Throws Error (TALVERNO_ERR_LENGTH) if out is shorter.
    void process(std::span<const std::int16_t> in, std::span<std::int16_t> out) {
        process(in.data(), in.size(), out.data(), out.size());
    }

    // As the pointer form, for values in 16-bit scale: out must be at least as long as in,
    // and may be the same memory. Throws Error (TALVERNO_ERR_LENGTH) if out is shorter.
    void process(std::span<const double> in, std::span<double> out) {
        process(in.data(), in.size(), out.data(), out.size());
    }
#endif

    // The C handle, for calls of talverno.h; it stays owned by this Stream (null if moved
    // from). Do not destroy it, nor use it after this Stream is destroyed.
    talverno_stream* get() const noexcept { return st_; }

private:
    static void check(int status) {
        if (status != TALVERNO_OK) {
            throw Error(status);
        }
    }
    static void check_length(std::size_t in, std::size_t out) {
        if (out < in) {
            throw Error(TALVERNO_ERR_LENGTH);
        }
    }

    talverno_stream* st_ = nullptr;
};

// The library's version, "1.1.0" style, as it was built (talverno_version).
// May differ from this header's TALVERNO_VERSION_ macros; throws only std::bad_alloc.
inline std::string version() {
    return talverno_version();
}

// ---- The active speech level meter (see talverno.h) ----

// A meter's result: status TALVERNO_OK with the level in dBov and the activity factor, or
// TALVERNO_ERR_NO_SPEECH / TALVERNO_ERR_LEVEL_RANGE with both NaN. True when measured.
struct Level {
    int status = TALVERNO_ERR_NO_SPEECH;
    double dbov = 0.0;
    double activity = 0.0;
    explicit operator bool() const noexcept { return status == TALVERNO_OK; }
};

// An active speech level meter over interleaved frames of `channels` channels at `rate` Hz.
// Move-only; a moved-from LevelMeter holds nothing and must not be used.
class LevelMeter {
public:
    // Throws Error for a rate or channel count out of range (see talverno_level_create) or
    // when memory runs out.
    LevelMeter(unsigned rate, unsigned channels = 1) {
        int error = TALVERNO_OK;
        m_ = talverno_level_create(rate, channels, &error);
        if (m_ == nullptr) {
            throw Error(error);
        }
        channels_ = channels;
    }
    LevelMeter(LevelMeter&& other) noexcept
        : m_(std::exchange(other.m_, nullptr)), channels_(other.channels_) {}
    LevelMeter& operator=(LevelMeter&& other) noexcept {
        if (this != &other) {
            talverno_level_destroy(m_);
            m_ = std::exchange(other.m_, nullptr);
            channels_ = other.channels_;
        }
        return *this;
    }
    LevelMeter(const LevelMeter&) = delete;
    LevelMeter& operator=(const LevelMeter&) = delete;
    ~LevelMeter() { talverno_level_destroy(m_); }

    // Adds count values, whole frames with the channels interleaved (int16 samples, or doubles in
    // 16-bit scale). Throws Error (TALVERNO_ERR_METER_ARG) if count is not a multiple of the
    // channel count, or (TALVERNO_ERR_NOT_FINITE) for a NaN or infinite value: nothing is added.
    void add(const std::int16_t* samples, std::size_t count) {
        check(talverno_level_add_s16(m_, samples, frames(count)));
    }
    void add(const double* samples, std::size_t count) {
        check(talverno_level_add_f64(m_, samples, frames(count)));
    }
#ifdef __cpp_lib_span
    // The same for spans (C++20).
    // Throws as the pointer forms do.
    void add(std::span<const std::int16_t> samples) { add(samples.data(), samples.size()); }
    void add(std::span<const double> samples) { add(samples.data(), samples.size()); }
#endif

    // The result of one channel, or of all channels pooled (TALVERNO_LEVEL_ALL), so far.
    // "No active speech" and "out of range" are results, not errors; throws Error for a
    // channel that does not exist.
    Level result(int channel = TALVERNO_LEVEL_ALL) const {
        Level r;
        r.status = talverno_level_result(m_, channel, &r.dbov, &r.activity);
        if (r.status != TALVERNO_OK && r.status != TALVERNO_ERR_NO_SPEECH &&
            r.status != TALVERNO_ERR_LEVEL_RANGE) {
            throw Error(r.status);
        }
        return r;
    }

    // The C handle, for calls of talverno.h; it stays owned by this LevelMeter.
    talverno_level_meter* get() const noexcept { return m_; }

private:
    std::size_t frames(std::size_t values) const {
        if (values % channels_ != 0) {
            throw Error(TALVERNO_ERR_METER_ARG);
        }
        return values / channels_;
    }
    static void check(int status) {
        if (status != TALVERNO_OK) {
            throw Error(status);
        }
    }

    talverno_level_meter* m_ = nullptr;
    unsigned channels_ = 1;
};

}  // namespace talverno

#endif
