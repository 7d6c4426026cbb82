// Partial files: every output that is a regular file is written under a
// partial name of its own beside its final name (through a symbolic link,
// beside the file it names) and renamed when complete, so a file under an
// output name is always one run's complete result, also when several runs
// write one folder at once. On SIGINT, SIGTERM or SIGHUP the partial files
// are removed before the process ends by the signal; a killed process's are
// removed by the next run that writes beside them.
#ifndef TALVERNO_FILEJOB_PARTIALS_H
#define TALVERNO_FILEJOB_PARTIALS_H

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

namespace talverno {

// The name of the file an output name leads to: through symbolic links
// (also a chain, and one whose file does not exist yet) the file they name,
// so that the link is kept and its file replaced; any other name as it is.
// A loop of links gives the name itself (opening it then fails).
std::string replacement_target(const std::string& name);

// The partial name of an output for one partial file:
// ".<stem>.talverno-partial-<tag><ext>" in its folder (out/a.wav, tag
// "812-3": out/.a.talverno-partial-812-3.wav). The extension stays last, as
// the output's format may follow from it; a stem too long for a file name
// is cut (the name is no longer than 255 bytes).
std::string partial_name(const std::string& output, const std::string& tag);

// Whether path's file name has the form of a partial name (".*.talverno-partial*"),
// with or without a tag: such names are the file job's own, never a row's
// input or output.
bool is_partial_name(const std::string& path);

// Creates the folders of path's parent that do not exist. False with the
// system's message in error when that fails.
bool make_parent_folders(const std::string& path, std::string& error);

// Removes the partial files in the folders of these outputs that no run is
// writing any more (left by a run that was killed, SIGKILL, or a crash): a
// partial file is locked (an open file description lock) while its run
// lives, and only one whose lock can be taken is removed. Untagged names
// (".NAME.talverno-partial.EXT", which no lock guards) are left alone. Returns
// the count removed; allocates, and may throw std::bad_alloc.
int remove_dead_partials(const std::vector<std::string>& outputs);

// The partial files of one process, each its own: named with the process id
// and a counter, created exclusively (another name when one is taken), and
// locked until it is renamed or removed, so that runs writing the same
// folder at once never write into each other's files nor remove them. Safe
// to use from any number of threads.
class partial_files {
public:
    partial_files() = default;
    ~partial_files();  // closes what is still open; removes nothing
    partial_files(const partial_files&) = delete;
    partial_files& operator=(const partial_files&) = delete;

    // Creates a new partial file for final_name (and, with make_folders, the
    // folders it goes in), sets partial to its name and returns a descriptor
    // open for reading and writing it (the caller owns it); -1 with reason
    // set when that fails, when
    // final_name is a folder, or when the run is cancelled. Done under the
    // lock cancel() takes, so that no partial file comes into being once the
    // run is cancelled. Never throws: without memory, -1 and reason
    // "can't allocate memory" (partial is then empty).
    int create(const std::string& final_name, std::string& partial, std::string& reason,
               bool make_folders = true) noexcept;
    // Syncs a complete partial file to the disk and renames it to its final
    // name, or removes it when the run was cancelled meanwhile or the sync or
    // rename failed. True when it was renamed; false with errno set (0 when
    // cancelled). Never throws.
    bool commit(const std::string& partial, const std::string& final_name) noexcept;
    // Removes a partial file that will not be completed. Never throws.
    void abandon(const std::string& partial) noexcept;
    // Removes every partial file being written; create and commit refuse from
    // now on. Allocates nothing (for the signal watcher).
    void cancel() noexcept;
    bool cancelled() const { return cancelled_.load(); }

private:
    std::mutex mutex_;
    std::map<std::string, int> open_;  // partial name -> the descriptor holding its lock
    unsigned long next_ = 0;            // the counter of the names
    std::atomic<bool> cancelled_{false};
};

// While it lives, SIGINT, SIGTERM and SIGHUP are taken by a watcher thread
// instead of ending the process at once: it cancels files, and then the
// process ends by the same signal (the exit status a shell expects). Create
// it before any other thread, so that they inherit the blocked signals.
// Throws std::system_error or std::bad_alloc when the watcher cannot be
// started (the signals are then as they were).
class signal_cleanup {
public:
    explicit signal_cleanup(partial_files& files);
    ~signal_cleanup();
    signal_cleanup(const signal_cleanup&) = delete;
    signal_cleanup& operator=(const signal_cleanup&) = delete;

private:
    partial_files& files_;
    sigset_t previous_{};
    int signals_ = -1;  // a signalfd of the signals, or -1
    int wake_ = -1;     // an eventfd that ends the watcher's sleep, or -1
    std::atomic<bool> stop_{false};
    std::thread watcher_;
};

}  // namespace talverno

#endif
