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

}  // namespace talverno

#endif
