// TALVERNO for C++: RAII over the C interface of talverno.h, nothing more.
#ifndef TALVERNO_TALVERNO_HPP
#define TALVERNO_TALVERNO_HPP

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "talverno/talverno.h"

namespace talverno {

// A failed call: what() is the status code's text, code() the code.
class Error : public std::runtime_error {
public:
    explicit Error(int code) : std::runtime_error(talverno_strerror(code)), code_(code) {}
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
    Stream(Stream&& other) noexcept : st_(std::exchange(other.st_, nullptr)) {}
    Stream& operator=(Stream&& other) noexcept {
        if (this != &other) {
            talverno_destroy(st_);
            st_ = std::exchange(other.st_, nullptr);
        }
        return *this;
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { talverno_destroy(st_); }

    // Degrades in into out (16-bit samples, rounded and saturated); out must be at least
    // as long as in, and may be the same memory. Throws Error if out is shorter.
    void process(std::span<const std::int16_t> in, std::span<std::int16_t> out) {
        check(in.size(), out.size());
        check(talverno_process_s16(st_, in.data(), out.data(), in.size()));
    }

    // Degrades in into out (16-bit scale, unrounded); out must be at least as long as
    // in, and may be the same memory. Throws Error if out is shorter.
    void process(std::span<const double> in, std::span<double> out) {
        check(in.size(), out.size());
        check(talverno_process_f64(st_, in.data(), out.data(), in.size()));
    }

    // The C handle, for calls of talverno.h; it stays owned by this Stream.
    talverno_stream* get() const noexcept { return st_; }

private:
    static void check(int status) {
        if (status != TALVERNO_OK) {
            throw Error(status);
        }
    }
    static void check(std::size_t in, std::size_t out) {
        if (out < in) {
            throw std::length_error("talverno::Stream::process: output shorter than input");
        }
    }

    talverno_stream* st_ = nullptr;
};

// The library's version, "1.1.0" style.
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

    // Adds whole frames, the channels interleaved (doubles in 16-bit scale). Throws
    // std::length_error if the size is not a multiple of the channel count, Error for a NaN or
    // infinite value (nothing of the call is added).
    void add(std::span<const std::int16_t> samples) {
        check(talverno_level_add_s16(m_, samples.data(), frames(samples.size())));
    }
    void add(std::span<const double> samples) {
        check(talverno_level_add_f64(m_, samples.data(), frames(samples.size())));
    }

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
            throw std::length_error("talverno::LevelMeter::add: not a whole number of frames");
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
