/*
 * Checks a stream's arguments once, builds one channel path from them, then feeds each block
 * through that path so its state carries over from call to call. Concurrent calls queue on busy_,
 * while owner_ and in_call_ together reveal a process fork that happened in the middle of a call.
 */
#include "python/stream.h"

#include <stdexcept>

#include <unistd.h>

#include "python/arguments.h"
#include "python/path.h"

namespace talverno::python {

stream_object::stream_object(py::handle q, py::handle mode, py::handle seed, py::handle channels,
                             py::handle threads, py::handle rate)
    : q_(q_value(q)), mode_(mode_value(mode)) {
    channels_ = static_cast<py::ssize_t>(integer_value(channels, "channels", 1, 1 << 20));
    seed_ = seed_value(seed);
    threads_ = threads_value(threads);
    const unsigned hz = rate_value(rate, "sample_rate");
    engine::settings s;
    s.q_db = q_;
    s.mode = mode_;
    s.seed = seed_;
    s.threads = threads_;
    s.channels = static_cast<unsigned>(channels_);
    s.hold = 0;  // each block's frames come back with it
    // Built before the rate is compared, so a bad q together with 44100 Hz raises the error about
    // q.
    path_.emplace(make_path(s, q));
    if (hz != engine::PROCESSING_RATE) {
        throw py::value_error("a Stream takes 48000 Hz blocks, not " + std::to_string(hz) +
                              " Hz; for another rate use degrade(..., resample=True)");
    }
    owner_ = ::getpid();
}

py::array stream_object::process(py::handle block) {
    samples_view v;
    v.array = accepted_array(block, "block", v.type);
    const py::array& a = v.array;
    if (a.ndim() == 1 && channels_ == 1) {
        v.channels = 1;
        v.frames = a.shape(0);
        // Strides are in bytes. A 1-D block needs no channel stride, since only channel 0 is read.
        v.frame_stride = a.strides(0);
    } else if (a.ndim() == 2 && a.shape(0) == channels_) {
        v.channels = channels_;
        v.frames = a.shape(1);
        v.channel_stride = a.strides(0);
        v.frame_stride = a.strides(1);
    } else {
        const std::string n = std::to_string(channels_);
        throw py::value_error("block has shape " + shape_text(a) + "; this stream of " + n +
                              (channels_ == 1
                                   ? " channel takes 1-D blocks (frames,) or (1, frames)"
                                   : " channels takes 2-D blocks (" + n + ", frames)"));
    }
    v.base = static_cast<const char*>(a.data());
    // A fork copies the stream but only the forking thread: a call another thread was
    // making then never ends in the child, and the stream's state is half way through it.
    const pid_t here = ::getpid();
    // This test must come before mark, whose own increment would make in_call_ nonzero. On the
    // throw owner_ keeps the old process id, so later calls in the child are refused too.
    if (here != owner_.load()) {
        if (in_call_.load()) {
            throw std::runtime_error(
                "this Stream was in a call on another thread when the process forked: its "
                "state is incomplete here; create a new Stream in this process");
        }
        owner_ = here;
    }
    // A count, not a flag, because several threads can be waiting for busy_ at once. The
    // destructor lowers it even when run_path throws.
    struct in_call {
        std::atomic<int>& n;
        explicit in_call(std::atomic<int>& c) : n(c) { ++n; }
        ~in_call() { --n; }
    } mark(in_call_);
    if (v.frames > 0) {
        used_ = true;
    }
    // finish is false, so the path's tail is not flushed. run_path takes busy_ only after
    // releasing the interpreter lock, so a waiting call doesn't hold up other Python threads.
    return run_path(v, *path_, false, &busy_);
}

}  // namespace talverno::python
