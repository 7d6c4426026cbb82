// The run report's file: one line per run appended whole or not at all.
#ifndef TALVERNO_FILEJOB_REPORT_FILE_H
#define TALVERNO_FILEJOB_REPORT_FILE_H

#include <atomic>
#include <mutex>
#include <string>

#include "driver/report.h"

namespace talverno {

// A report file, appended to: a run resumed with --skip-existing, or a shell
// loop of single-file runs, adds to the same file. Each line goes in with
// one write of the whole line; a write that fails or is cut short (a full
// disk) is taken back by cutting the file to its length before it, so the
// file never holds a fragment that the next line would be appended to.
// Lines may come from any thread; each reaches the file at once, so a
// killed run keeps every line of the rows it finished.
class report_file {
public:
    report_file() = default;
    ~report_file();
    report_file(const report_file&) = delete;
    report_file& operator=(const report_file&) = delete;
    // Opens (creates) the file for appending. False with the system's message
    // ("can't allocate memory" for a lack of memory).
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return fd_ >= 0; }
    // Appends one record. False when the write failed, or when there was no
    // memory to make the line (out_of_memory() then tells). Never throws.
    bool write(const run_record& r) noexcept;
    // Appends text, a whole line with its line break, as write() does.
    bool append(const std::string& line) noexcept;
    // Counts a record that could not even be made as a line not written.
    void lose_line() noexcept;
    // Closes the file; false when a line did not reach it.
    bool close();
    // Whether a line was lost for want of memory.
    bool out_of_memory() const { return out_of_memory_.load(); }

private:
    std::mutex mutex_;
    int fd_ = -1;
    std::atomic<bool> failed_{false};
    std::atomic<bool> out_of_memory_{false};
};

}  // namespace talverno

#endif
