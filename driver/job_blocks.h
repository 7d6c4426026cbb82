// One job's blocks for the block loop, read ahead and degraded on a thread
// of their own when the streams have helper threads.
#ifndef TALVERNO_DRIVER_JOB_BLOCKS_H
#define TALVERNO_DRIVER_JOB_BLOCKS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/io.h"
#include "driver/console.h"
#include "driver/run.h"
#include "engine/engine.h"
#include "talverno/talverno.hpp"

namespace talverno {

// A short wait in a spin loop.
inline void spin_pause() {
    for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        __asm__ __volatile__("yield");
#endif
    }
}

// Blocks a job whose streams have helper threads reads and degrades at once:
// the helpers need long calls (shorter ones run on the caller's thread).
constexpr int THREADED_BATCH_BLOCKS = 64;

// One job's blocks for the block loop: frames from the source, the channel
// path, the sink and the console's counter. With helper
// threads, the frames of `batch_blocks` blocks are read and degraded in one
// go, and then handed to the loop block by block: it counts and writes the
// blocks as it does without them, so the output and the texts are the same.
// The batches are read up to two ahead, and a thread of its own degrades
// them in turn, so that reading and writing overlap the work on the next
// batch; what the loop sees of each batch (its frames, a failure to read or
// to degrade it) comes at the same block as without it.
class job_blocks {
public:
    // interrupt, when set, is asked before each read: true stops the loop
    // there as a read failure, and interrupted() tells.
    job_blocks(audio::source& source, engine::channel_path& path, audio::sink& sink, console& out,
               std::size_t channels, int batch_blocks, std::function<bool()> interrupt = {})
        : interrupt_(std::move(interrupt)),
          source_(source),
          path_(path),
          sink_(sink),
          out_(out),
          channels_(channels),
          batch_frames_(static_cast<std::size_t>(BLOCK_SAMPLES) *
                        static_cast<std::size_t>(batch_blocks)) {
        for (batch& b : batches_) {
            b.values.resize(batch_frames_ * channels);
            if (batch_frames_ == BLOCK_SAMPLES) {
                break;  // one block at a time: one batch
            }
        }
    }
    job_blocks(const job_blocks&) = delete;
    job_blocks& operator=(const job_blocks&) = delete;
    ~job_blocks() { settle(); }

    int read(int count) {
        if (interrupt_ && interrupt_()) {
            interrupted_ = true;
            return -1;
        }
        int got = 0;
        if (batch_frames_ == BLOCK_SAMPLES) {
            batch& b = batches_[0];
            got = static_cast<int>(source_.read(b.values.data(), static_cast<std::size_t>(count)));
        } else {
            if (taken_ == held_) {
                if (!next_batch()) {
                    return static_cast<int>(current().got);
                }
            }
            got = static_cast<int>(std::min(static_cast<std::size_t>(count), held_ - taken_));
            taken_ += static_cast<std::size_t>(got);
        }
        if (got > 0) {
            frames_ += static_cast<std::uint64_t>(got);
        }
        return got;
    }
    std::uint64_t frames() const { return frames_; }
    bool interrupted() const { return interrupted_; }
    bool process(bool, int count) {
        if (batch_frames_ == BLOCK_SAMPLES) {
            batch& b = batches_[0];
            b.degraded = degrade(b, static_cast<std::size_t>(count));
            return b.degraded;
        }
        return current().degraded;
    }
    bool write(int) {
        const auto& y = current().out;
        if (batch_frames_ == BLOCK_SAMPLES) {
            return y.empty() || sink_.write(y.data(), y.size() / channels_);
        }
        // The output frames in proportion to the input frames taken: each
        // block's own, unless the rate is converted.
        const std::size_t frames = y.size() / channels_;
        const std::size_t until = taken_ == held_ ? frames : frames * taken_ / held_;
        const std::size_t from = written_;
        written_ = until;
        return until == from || sink_.write(y.data() + from * channels_, until - from);
    }
    void show_counter(std::int64_t value) { out_.counter(value); }

    // Stops the reading ahead and waits for it: after it, the source and the
    // path are the caller's again. Call when the loop is done.
    void settle() {
        if (!ahead_.joinable()) {
            return;
        }
        {
            const std::lock_guard<std::mutex> held(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        ahead_.join();
    }

private:
    struct batch {
        std::vector<double> values;
        std::vector<double> out;
        std::int64_t got = 0;  // frames read, 0 at the end, -1 after a read error
        bool degraded = true;
        std::exception_ptr failure;  // thrown on the thread that read ahead
    };
    // Batches held at once: the loop's, and two read ahead.
    static constexpr int RING = 3;

    batch& current() {
        const std::int64_t i = index_.load(std::memory_order_relaxed);
        return batches_[i < 0 ? 0 : i % RING];
    }

    // Reads a batch into b; a failure is kept for the loop to see at this batch.
    void read_batch(batch& b) {
        try {
            b.got = source_.read(b.values.data(), batch_frames_);
        } catch (...) {
            b.failure = std::current_exception();
        }
    }

    // Degrades a batch read into b (on whichever thread holds the path); true when the
    // loop goes on after it.
    bool degrade_batch(batch& b) {
        if (b.failure || b.got <= 0) {
            return false;
        }
        try {
            b.degraded = degrade(b, static_cast<std::size_t>(b.got));
        } catch (...) {
            b.failure = std::current_exception();
            return false;
        }
        return b.degraded;
    }

    // Reads the batches not read yet up to RING - 1 beyond the loop's (the slots of those
    // before it are free), until one ends the input.
    void read_up_to(std::int64_t current) {
        while (!read_end_ && read_.load(std::memory_order_relaxed) < current + RING) {
            const std::int64_t i = read_.load(std::memory_order_relaxed);
            batch& b = batches_[i % RING];
            b.got = 0;
            b.degraded = true;
            read_batch(b);
            read_end_ = b.failure || b.got <= 0;
            {
                const std::lock_guard<std::mutex> held(lock_);
                read_.store(i + 1, std::memory_order_release);
            }
            changed_.notify_all();
        }
    }

    // Makes the next batch current (read ahead, or read now); false when it has no frames.
    bool next_batch() {
        if (!started_) {
            started_ = true;
            try {
                ahead_ = std::thread([this] { read_ahead(); });
            } catch (const std::system_error&) {
                // Without the thread, the batches are read in turn.
            }
        }
        const std::int64_t at = index_.load(std::memory_order_relaxed) + 1;
        index_.store(at, std::memory_order_relaxed);
        if (ahead_.joinable()) {
            read_up_to(at);
            await(at);
        } else {
            current().degraded = true;
            read_batch(current());
            degrade_batch(current());
        }
        batch& b = current();
        if (b.failure) {
            std::rethrow_exception(std::exchange(b.failure, nullptr));
        }
        held_ = b.got > 0 ? static_cast<std::size_t>(b.got) : 0;
        taken_ = 0;
        written_ = 0;
        return b.got > 0;
    }

    // Waits until batch i is filled: a short spin first, as it is usually
    // a little way from done.
    void await(std::int64_t i) {
        const auto until = std::chrono::steady_clock::now() + SPIN;
        while (filled_.load(std::memory_order_acquire) <= i &&
               std::chrono::steady_clock::now() < until) {
            spin_pause();
        }
        std::unique_lock<std::mutex> held(lock_);
        changed_.wait(held, [this, i] { return filled_.load(std::memory_order_acquire) > i; });
    }

    // The thread that degrades the batches read, in turn, until one ends the
    // loop or the loop is done.
    void read_ahead() {
        for (std::int64_t i = 0;; ++i) {
            const auto room = [this, i] { return read_.load(std::memory_order_acquire) > i; };
            const auto until = std::chrono::steady_clock::now() + SPIN;
            while (!room() && std::chrono::steady_clock::now() < until) {
                spin_pause();
            }
            {
                std::unique_lock<std::mutex> held(lock_);
                changed_.wait(held, [this, &room] { return stopping_ || room(); });
                if (stopping_) {
                    return;
                }
            }
            const bool more = degrade_batch(batches_[i % RING]);
            {
                const std::lock_guard<std::mutex> held(lock_);
                filled_.store(i + 1, std::memory_order_release);
            }
            changed_.notify_all();
            if (!more) {
                return;  // the loop stops at this batch
            }
        }
    }

    bool degrade(batch& b, std::size_t frames) {
        // A stream that gets its buffers on its first block (the plain
        // build's) reports running out of memory here.
        try {
            b.out.clear();
            return path_.process(b.values.data(), frames, b.out);
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const Error&) {
            return false;
        }
    }

    std::function<bool()> interrupt_;
    bool interrupted_ = false;
    audio::source& source_;
    engine::channel_path& path_;  // without a hold: each call's frames come out with it
    audio::sink& sink_;
    console& out_;
    std::size_t channels_;
    std::size_t batch_frames_;
    batch batches_[RING];
    bool started_ = false;
    // How long either side checks for the other before it sleeps: about a
    // batch's work, short against the time a wake-up can take.
    static constexpr std::chrono::microseconds SPIN{50};
    std::thread ahead_;  // degrades the batches after the current one
    std::mutex lock_;
    std::condition_variable changed_;
    std::atomic<std::int64_t> index_{-1};  // the loop's batch, batch i at batches_[i % RING]
    std::atomic<std::int64_t> read_{0};    // batches read
    bool read_end_ = false;                // the last batch read ends the input
    std::atomic<std::int64_t> filled_{0};  // batches degraded
    bool stopping_ = false;
    // The current batch: frames read, frames handed to the loop, output frames written.
    std::size_t held_ = 0;
    std::size_t taken_ = 0;
    std::size_t written_ = 0;
    std::uint64_t frames_ = 0;  // frames handed to the loop
};


}  // namespace talverno

#endif
