#include "filejob/checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "audio/same_file.h"
#include "filejob/partials.h"

namespace talverno {

using audio::file_id;
using audio::named_file;

namespace {

// Whether a name is a character device (/dev/null, a terminal): such an
// output is written where it is, and any number of jobs may write it.
bool is_character_device(audio::name_lookups& names, const std::string& name) {
    const struct stat* st = names.file(name);
    return st != nullptr && S_ISCHR(st->st_mode);
}

}  // namespace

std::vector<std::string> check_jobs(const std::vector<planned_job>& jobs,
                                    const protected_files& files) {
    std::vector<std::string> problems;
    // Every name looked up once, however many jobs name it.
    audio::name_lookups names;
    std::map<std::string, std::size_t> outputs;
    std::map<std::string, std::size_t> inputs;
    std::map<file_id, std::size_t> output_files;
    std::map<file_id, std::size_t> input_files;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        inputs.emplace(names.key(jobs[i].input), i);
        file_id id{};
        if (names.identify(jobs[i].input, id)) {
            input_files.emplace(id, i);
        }
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const planned_job& j = jobs[i];
        if (j.input == "-" || j.output == "-") {
            problems.push_back(j.label +
                               ": - (standard input or output) can't be a batch row's file");
            continue;
        }
        // Another job's partial file could be this job's output or input,
        // emptied or renamed away while the run goes on.
        if (is_partial_name(j.output) || is_partial_name(j.input)) {
            problems.push_back(j.label + ": " + (is_partial_name(j.output) ? j.output : j.input) +
                               " has the form of a batch's partial file (.NAME.talverno-partial*)");
            continue;
        }
        if (is_character_device(names, j.output)) {
            continue;
        }
        const std::string key = names.key(j.output);
        file_id id{};
        const bool exists = names.identify(j.output, id);
        auto first = outputs.emplace(key, i);
        std::size_t twin = first.second ? jobs.size() : first.first->second;
        if (twin == jobs.size() && exists) {
            auto f = output_files.emplace(id, i);
            if (!f.second) {
                twin = f.first->second;
            }
        }
        if (twin != jobs.size()) {
            problems.push_back(j.label + ": output " + j.output + " is also the output of " +
                               jobs[twin].label);
        }
        // The job's own input is the single-file form's "same file" failure.
        std::size_t owner = jobs.size();
        auto in = inputs.find(key);
        if (in != inputs.end() && in->second != i) {
            owner = in->second;
        } else if (exists) {
            auto f = input_files.find(id);
            if (f != input_files.end() && f->second != i) {
                owner = f->second;
            }
        }
        if (owner != jobs.size() && names.key(jobs[owner].input) == names.key(j.input)) {
            owner = jobs.size();  // only this job's own input (also named by other jobs)
        }
        if (owner != jobs.size()) {
            problems.push_back(j.label + ": output " + j.output + " is the input of " +
                               jobs[owner].label);
        }
    }
    // A job's output written over the manifest, a report appended to it or
    // to a job's input or output, would corrupt it.
    const bool has_manifest = !files.manifest.empty();
    const named_file manifest{files.manifest, STDIN_FILENO};
    if (has_manifest) {
        for (const planned_job& j : jobs) {
            if (j.output != "-" && names.same_file({j.output}, manifest)) {
                problems.push_back(j.label + ": output " + j.output + " is the manifest");
            }
        }
    }
    std::vector<std::pair<std::string, std::string>> run_files;
    if (!files.report.empty()) {
        run_files.emplace_back("--report", files.report);
    }
    run_files.insert(run_files.end(), files.written.begin(), files.written.end());
    for (std::size_t k = 0; k < run_files.size(); ++k) {
        const std::string& option = run_files[k].first;
        const std::string& name = run_files[k].second;
        const named_file file{name};
        if (has_manifest && names.same_file(file, manifest)) {
            problems.push_back(option + " " + name + " is the manifest");
        }
        for (std::size_t other = 0; other < k; ++other) {
            if (names.same_file(file, {run_files[other].second})) {
                problems.push_back(option + " " + name + " is also the file of " +
                                   run_files[other].first);
            }
        }
        for (const planned_job& j : jobs) {
            for (const std::string* f : {&j.input, &j.output}) {
                if (*f != "-" && names.same_file(file, {*f})) {
                    problems.push_back(option + " " + name + " is the " +
                                       (f == &j.input ? "input" : "output") + " of " + j.label);
                }
            }
        }
    }
    return problems;
}

}  // namespace talverno
