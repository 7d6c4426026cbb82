// Outputs of a batch run. Each is written under a partial name beside its
// final name and renamed when complete, so a file under an output name is
// always a complete result. On SIGINT, SIGTERM or SIGHUP the partial files
// are removed before the process ends by the signal.
#ifndef TALVERNO_BATCH_OUTPUTS_H
#define TALVERNO_BATCH_OUTPUTS_H

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <signal.h>

namespace talverno {

// The partial name of an output: ".<stem>.talverno-partial<ext>" in its
// folder (out/a.wav: out/.a.talverno-partial.wav). It
// does not depend on the process, so a run after one that was killed
// (SIGKILL, power loss) overwrites what that run left and renames it.
std::string partial_name(const std::string& output);

// Whether path's file name has the form of a partial name (".*.talverno-partial*"):
// such names are the batch's own, never a row's input or output.
bool is_partial_name(const std::string& path);

// Creates the folders of path's parent that do not exist. False with the
// system's message in error when that fails.
bool make_parent_folders(const std::string& path, std::string& error);

// The partial files being written, so that they can be removed when the run
// is cancelled. Safe to use from any number of threads.
class partial_files {
public:
    // Creates (or truncates) the partial file of final_name, and the folders
    // it goes in, and returns a descriptor open for writing it; -1 with reason
    // set when that fails, when final_name is a folder, or when the run is
    // cancelled. Done under the lock cancel() takes, so that no partial file
    // comes into being once the run is cancelled.
    int create(const std::string& partial, const std::string& final_name, std::string& reason);
    // Syncs a complete partial file to the disk and renames it to its final
    // name, or removes it when the run was cancelled meanwhile or the sync or
    // rename failed. True when it was renamed; false with errno set (0 when
    // cancelled).
    bool commit(const std::string& partial, const std::string& final_name);
    // Removes a partial file that will not be completed.
    void abandon(const std::string& partial);
    // Removes every partial file being written; create and commit refuse from
    // now on.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

private:
    std::mutex mutex_;
    std::set<std::string> open_;
    std::atomic<bool> cancelled_{false};
};

// While it lives, SIGINT, SIGTERM and SIGHUP are taken by a watcher thread
// instead of ending the process at once: it cancels files, and then the
// process ends by the same signal (the exit status a shell expects). Create
// it before any other thread, so that they inherit the blocked signals.
class signal_cleanup {
public:
    explicit signal_cleanup(partial_files& files);
    ~signal_cleanup();
    signal_cleanup(const signal_cleanup&) = delete;
    signal_cleanup& operator=(const signal_cleanup&) = delete;

private:
    partial_files& files_;
    sigset_t previous_{};
    std::atomic<bool> stop_{false};
    std::thread watcher_;
};

}  // namespace talverno

#endif
