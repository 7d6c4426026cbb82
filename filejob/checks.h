// The checks between the jobs of one run, before any of them writes: no
// two jobs write one file, no job writes another's input, the manifest or
// the report, and the report is not the manifest.
#ifndef TALVERNO_FILEJOB_CHECKS_H
#define TALVERNO_FILEJOB_CHECKS_H

#include <string>
#include <utility>
#include <vector>

namespace talverno {

// One job as the checks see it.
struct planned_job {
    std::string label;   // how problems name it: "manifest row 3 (line 4)"
    std::string input;
    std::string output;
};

// The files of the run that no job may write.
struct protected_files {
    std::string manifest;  // the manifest's name ("-": standard input), or empty
    std::string report;    // the report's name, or empty
    // Other files the run writes beside the jobs' outputs, each (the option
    // that names it, its name): a condition list, the key of blind codes.
    std::vector<std::pair<std::string, std::string>> written = {};
};

// The problems between jobs, each naming its jobs: "-" (the standard
// streams) as an input or output; a name of the form of a partial file; two
// jobs with the same output (by path, or by file where both exist; a
// character device such as /dev/null may be the output of any number); an
// output that is another job's input; an output that is the manifest; a
// report (or another file the run writes) that is the manifest, a job's
// input or output, or another of those files. Empty when the
// jobs may run. May throw std::bad_alloc.
std::vector<std::string> check_jobs(const std::vector<planned_job>& jobs,
                                    const protected_files& files);

}  // namespace talverno

#endif
