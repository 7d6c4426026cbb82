// The file job: one job's output from its name to a published file. Every
// front end that writes files goes through it: the program's single-file
// run (both forms), --batch, --conditions, Python's process_file and the
// Dask rows built on it.
//   - resolution: "-" is standard output; through symbolic links (dangling
//     ones too) the file they name; a device, a named pipe or a socket is
//     written where it is; a regular file or a new name gets a partial file
//     beside it (a hard-linked file thus gets a new inode);
//   - partial files: unique, locked while their writer lives, within
//     NAME_MAX (partials.h); published with fsync and rename, removed on
//     any failure;
//   - the dead partial files of killed runs beside the output are removed
//     before a new one is made;
//   - the four-argument form's headerless output of a headerless input is
//     written in place (the form's contract with its users).
#ifndef TALVERNO_FILEJOB_FILE_JOB_H
#define TALVERNO_FILEJOB_FILE_JOB_H

#include <sys/stat.h>

#include <string>

#include "driver/console.h"
#include "driver/options.h"
#include "driver/run_extras.h"
#include "filejob/partials.h"

namespace talverno {

// Where the bytes of an output name go.
enum class output_place {
    standard_output,  // "-"
    stream,           // a device, a named pipe or a socket: written where it is
    file,             // a regular file or a name that does not exist yet: replaced whole
};

// An output name resolved: where it goes, and the file written.
struct resolved_output {
    output_place place = output_place::file;
    std::string target;  // the name written (links followed); "-" for standard output
};

// Resolves an output name as the file job writes it (see the top).
resolved_output resolve_output(const std::string& name);

// One job's output: opened when the run is ready to write (open() is the
// run's run_extras::open_output), then published or abandoned. Not
// copyable; abandons an unpublished partial file when destroyed.
class job_output {
public:
    // name: the job's output. partials: the process's partial files (those
    // its signal cleanup removes). make_folders: create the missing folders
    // of a partial file (batch rows).
    job_output(const std::string& name, partial_files& partials, bool make_folders = false);
    ~job_output();
    job_output(const job_output&) = delete;
    job_output& operator=(const job_output&) = delete;

    // Opens the file the output's bytes go to and returns its descriptor
    // (the caller owns it), or -1 with reason set. in_place: write a regular
    // file where it is (opened without truncation; the sink truncates it
    // once it knows it is not the input). Never throws.
    int open(bool in_place, std::string& reason) noexcept;
    // Whether the output is standard output (run() writes it without open()).
    bool is_standard_output() const { return where_.place == output_place::standard_output; }
    // Whether open() succeeded.
    bool opened() const { return opened_; }
    // Puts a complete output under its name: a partial file synced and
    // renamed over its target; anything else is where it belongs already.
    // False, errno set (0 when the run was cancelled), when that failed;
    // the partial file is then removed. Never throws.
    bool publish() noexcept;
    // Removes the partial file, if one was made and not published. Never throws.
    void abandon() noexcept;

private:
    resolved_output where_;
    partial_files& partials_;
    bool make_folders_;
    bool opened_ = false;
    std::string partial_;  // the partial file, while it is this job's
};

// Runs one job through run() into output: open_output of extras set to
// output.open (standard output stays run()'s own), the output abandoned
// when the run fails or is interrupted. Returns run()'s status; the caller
// publishes a run that returned 0. A run that "succeeded" without opening
// its output fails here with " can't write output file: NAME ".
int run_into(const job& work, console& out, run_extras& extras, job_output& output);

// A whole single file job: the dead partial files beside the output
// removed, run_into, and the output published. Returns the run's status
// (1, with " can't write output file: NAME (reason) ", when the
// publication fails).
int run_file_job(const job& work, console& out, run_extras& extras, partial_files& partials);

}  // namespace talverno

#endif
