// Reading a pipe through libsndfile after its first bytes were taken to
// sniff it: a thread feeds those bytes, then the rest of the pipe, into a
// socket that libsndfile reads as a pipe of its own.
#ifndef TALVERNO_AUDIO_PIPE_FEED_H
#define TALVERNO_AUDIO_PIPE_FEED_H

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "audio/stream_check.h"

namespace talverno::audio {

// Feeds the bytes sniffed from a pipe, then the rest of the pipe, into a
// socket that libsndfile reads as a pipe of its own.
class pipe_feed {
public:
    pipe_feed() = default;
    pipe_feed(const pipe_feed&) = delete;
    pipe_feed& operator=(const pipe_feed&) = delete;
    ~pipe_feed() { stop(); }

    // Starts the thread that sends `prefix`, then what `from` (not owned;
    // keep it open until stop()) delivers; false when the socket, the wake
    // pipe or the thread cannot be set up (std::bad_alloc for the thread's
    // state is thrown). Call once.
    // With `check` (not owned; it must outlive the thread), every byte sent
    // is fed to it as well.
    bool start(int from, std::string prefix, stream_check* check = nullptr);
    // The socket's end to read from (owned here), or -1 before start().
    int fd() const { return read_end_; }
    // Whether reading the pipe failed; known once libsndfile has seen the end.
    bool failed() const { return failed_; }
    // Once the reader is done: takes what is still to come from the pipe
    // (dropped) and waits for the thread, so that a check given to start()
    // has had every byte of the stream. False when the socket fails.
    bool drain();
    // Ends the thread (at once, whatever it has left to send) and closes
    // the socket. Safe to call again.
    void stop();

private:
    void pump(int from, int to, int wake, const std::string& prefix, stream_check* check);
    static bool send_all(int to, const char* p, std::size_t n, int wake);

    std::thread thread_;
    int read_end_ = -1;
    int wake_ = -1;
    std::atomic<bool> failed_{false};  // set before the socket is closed
};

}  // namespace talverno::audio

#endif
