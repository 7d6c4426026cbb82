// Output to a pipe in whole blocks. libsndfile writes each header and each
// batch of samples with a write() of its own, so that a reader that looks at
// its first read (sox detecting the type) may see a header alone; here
// libsndfile writes into a pipe of this object's own, and a thread gathers
// what comes out of it into blocks of PIPE_BLOCK bytes before writing them
// on. Ogg pages get the caller's serial number on the way (ogg_serial.h).
#ifndef TALVERNO_AUDIO_PIPE_OUT_H
#define TALVERNO_AUDIO_PIPE_OUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "audio/ogg_serial.h"

namespace talverno::audio {

// The size of the writes to the output: every write but the last is a
// whole block.
inline constexpr std::size_t PIPE_BLOCK = 1 << 16;

class pipe_out {
public:
    pipe_out() = default;
    pipe_out(const pipe_out&) = delete;
    pipe_out& operator=(const pipe_out&) = delete;
    ~pipe_out() { stop(); }

    // Starts the thread that writes to `out` (not owned; keep it open until
    // finish()); with `ogg`, every Ogg page gets `serial`. False when the
    // pipe or the thread cannot be set up. Call once.
    bool start(int out, bool ogg, std::uint32_t serial);

    // The descriptor to write the stream to (owned here), or -1.
    int fd() const { return write_end_; }

    // Ends the stream and waits for the thread. What was not written to
    // `out` yet goes there, or, when `keep` is not null, into *keep instead
    // (nothing of it written). False when a write to `out` failed. Throws
    // std::bad_alloc when the thread ran out of memory (then it wrote
    // nothing more). Safe to call again (then it does nothing and returns true).
    bool finish(std::string* keep);

    // As finish(nullptr), for a stream given up: never throws.
    void stop() noexcept;

    // Whether any byte has been written to the output.
    bool wrote_any() const { return wrote_any_.load(); }

private:
    void pump();
    // The thread's work on n bytes read: Ogg pages stamped, whole blocks written.
    void take(const char* data, std::size_t n);
    bool end(std::string* keep) noexcept;

    std::thread thread_;
    int out_ = -1;
    int read_end_ = -1;
    int write_end_ = -1;
    std::optional<ogg_serial_stamp> stamp_;
    std::string pending_;  // read, not yet written (the thread's, until it ends)
    std::atomic<bool> failed_{false};
    bool out_of_memory_ = false;  // the thread's, until it ends
    std::atomic<bool> wrote_any_{false};
};

}  // namespace talverno::audio

#endif
