// The progress line of a batch run: one line on standard error, redrawn in
// place, only when standard error is a terminal.
#ifndef TALVERNO_BATCH_PROGRESS_H
#define TALVERNO_BATCH_PROGRESS_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace talverno {

// The line's text: "12/200 rows, 0.33 h of audio, 85x real time, 0:02:10 left".
// work_done and work_total weigh the rows (input bytes) for the time left,
// which shows as "--" until something is done.
std::string progress_text(long done, long total, double audio_seconds, double elapsed_seconds,
                          double work_done, double work_total);

// Console output of a batch run. Messages go to standard output; when the
// line is on, it is cleared before a message and redrawn after it, and
// redrawn each second. Safe to use from any thread.
class batch_console {
public:
    // show_progress: draw the line (the caller has checked the terminal and --quiet).
    batch_console(bool show_progress, long total_rows, double total_work);
    ~batch_console();
    batch_console(const batch_console&) = delete;
    batch_console& operator=(const batch_console&) = delete;

    // A row finished (whatever its result) with this much audio and work.
    void row_done(double audio_seconds, double work);
    // Prints one line of text (a line break is added) on standard output.
    // Allocates nothing.
    void message(const char* text) noexcept;
    void message(const std::string& text) noexcept { message(text.c_str()); }
    // Draws the line a last time and ends it, so later text starts on a line of its own.
    void finish();

private:
    void draw_locked() noexcept;
    void clear_locked();

    bool show_;
    long total_;
    double total_work_;
    long done_ = 0;
    double audio_ = 0.0;
    double work_ = 0.0;
    bool drawn_ = false;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread ticker_;
};

}  // namespace talverno

#endif
