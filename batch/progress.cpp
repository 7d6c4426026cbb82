/*
 * Keeps a run's row, audio and work totals and turns them into a status line redrawn in place on
 * standard error. row_done adds to the totals, while a ticker thread redraws about once a second
 * so that the times move between rows. One mutex guards the totals, the flags and the terminal
 * output, so the functions ending in _locked need a caller that holds it. finish draws the last
 * state and joins the ticker; the destructor calls it too, and a second call returns early.
 */
#include "batch/progress.h"

#include <cmath>

namespace talverno {

namespace {

std::string clock_text(double seconds) {
    const long s = static_cast<long>(std::llround(seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

}  // namespace

std::string progress_text(long done, long total, double audio_seconds, double elapsed_seconds,
                          double work_done, double work_total) {
    char text[160];
    const double rtf = elapsed_seconds > 0.0 ? audio_seconds / elapsed_seconds : 0.0;
    std::string left = "--";
    // Tested first, so a run of no rows shows 0:00:00 and not "--".
    if (done >= total) {
        left = clock_text(0.0);
    } else if (work_done > 0.0 && work_total > 0.0 && elapsed_seconds > 0.0) {
        // Takes the average pace so far for the rest: 60 s spent on 25 of 100 units of work gives
        // 60 * 75 / 25 = 180 s, shown as 0:03:00.
        left = clock_text(elapsed_seconds * (work_total - work_done) / work_done);
    } else if (done > 0 && elapsed_seconds > 0.0) {
        left = clock_text(elapsed_seconds * static_cast<double>(total - done) /
                          static_cast<double>(done));
    }
    std::snprintf(text, sizeof text, "%ld/%ld rows, %.2f h of audio, %.0fx real time, %s left",
                  done, total, audio_seconds / 3600.0, rtf, left.c_str());
    return text;
}

batch_console::batch_console(bool show_progress, long total_rows, double total_work)
    : show_(show_progress),
      total_(total_rows),
      total_work_(total_work),
      start_(std::chrono::steady_clock::now()) {
    if (show_) {
        std::lock_guard<std::mutex> lock(mutex_);
        draw_locked();
        ticker_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!finished_) {
                wake_.wait_for(lock, std::chrono::seconds(1));
                if (!finished_) {
                    draw_locked();
                }
            }
        });
    }
}

batch_console::~batch_console() {
    finish();
}

void batch_console::row_done(double audio_seconds, double work) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    audio_ += audio_seconds;
    work_ += work;
    if (show_ && !finished_) {
        draw_locked();
    }
}

void batch_console::message(const char* text) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    // After finish drawn_ is false, so a late message leaves the ended line alone.
    if (show_ && drawn_) {
        clear_locked();
    }
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (show_ && !finished_) {
        draw_locked();
    }
}

void batch_console::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) {
            return;
        }
        if (show_) {
            draw_locked();
            std::fputc('\n', stderr);
            std::fflush(stderr);
            drawn_ = false;
        }
        finished_ = true;
    }
    // Done with the mutex released: the ticker must take it again to leave its wait and see
    // finished_, so a join under the lock would never return.
    wake_.notify_all();
    if (ticker_.joinable()) {
        ticker_.join();
    }
}

void batch_console::draw_locked() noexcept {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Without memory for the text the line stays as it was until the next draw.
    std::string text;
    try {
        text = progress_text(done_, total_, audio_, elapsed, work_, total_work_);
    } catch (const std::exception&) {
        return;
    }
    // Carriage return, the text, and clear to the end of the line.
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void batch_console::clear_locked() {
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace talverno
