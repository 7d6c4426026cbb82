#include "batch/batch.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <thread>

#include "audio/replace.h"
#include "batch/outputs.h"
#include "batch/pool.h"
#include "batch/progress.h"
#include "driver/decimal.h"

namespace talverno {

namespace {

// A path's identity for comparisons: absolute, normal, links of the parts
// that exist resolved.
std::string path_key(const std::string& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) {
        return std::filesystem::path(p).lexically_normal().string();
    }
    std::filesystem::path canon = std::filesystem::weakly_canonical(abs, ec);
    return (ec ? abs : canon).lexically_normal().string();
}

struct file_id {
    dev_t dev;
    ino_t ino;
    bool operator<(const file_id& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

bool identify(const std::string& p, file_id& id) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        return false;
    }
    id = {st.st_dev, st.st_ino};
    return true;
}

bool read_manifest(const std::string& name, std::string& text, std::string& error) {
    if (name == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) {
            error = "can't read the manifest from standard input";
            return false;
        }
        return true;
    }
    std::ifstream f(name, std::ios::binary);
    struct stat st {};
    if (!f || (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        error = "can't open manifest: " + name;
        return false;
    }
    std::ostringstream s;
    s << f.rdbuf();
    if (f.bad()) {
        error = "can't read manifest: " + name;
        return false;
    }
    text = s.str();
    return true;
}

double input_bytes(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
}

}  // namespace

unsigned processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

std::vector<std::string> check_rows(const std::vector<batch_row>& rows) {
    std::vector<std::string> problems;
    std::map<std::string, const batch_row*> outputs;
    std::map<std::string, const batch_row*> inputs;
    std::map<file_id, const batch_row*> output_files;
    std::map<file_id, const batch_row*> input_files;
    std::vector<std::string> output_keys;
    output_keys.reserve(rows.size());
    for (const batch_row& r : rows) {
        inputs.emplace(path_key(r.input), &r);
        file_id id{};
        if (identify(r.input, id)) {
            input_files.emplace(id, &r);
        }
    }
    for (const batch_row& r : rows) {
        if (r.input == "-" || r.output == "-") {
            problems.push_back(row_label(r) +
                               ": - (standard input or output) can't be a batch row's file");
            continue;
        }
        // Another row's partial file could be this row's output or input,
        // emptied or renamed away while the run goes on.
        if (is_partial_name(r.output) || is_partial_name(r.input)) {
            problems.push_back(row_label(r) + ": " +
                               (is_partial_name(r.output) ? r.output : r.input) +
                               " has the form of a batch's partial file (.NAME.talverno-partial.EXT)");
            continue;
        }
        const std::string key = path_key(r.output);
        file_id id{};
        const bool exists = identify(r.output, id);
        auto first = outputs.emplace(key, &r);
        const batch_row* twin = first.second ? nullptr : first.first->second;
        if (twin == nullptr && exists) {
            auto f = output_files.emplace(id, &r);
            if (!f.second) {
                twin = f.first->second;
            }
        }
        if (twin != nullptr) {
            problems.push_back(row_label(r) + ": output " + r.output + " is also the output of " +
                               row_label(*twin));
        }
        // The row's own input is the single-file form's "same file" failure.
        auto in = inputs.find(key);
        const batch_row* owner = nullptr;
        if (in != inputs.end() && in->second->row != r.row) {
            owner = in->second;
        } else if (exists) {
            auto f = input_files.find(id);
            if (f != input_files.end() && f->second->row != r.row) {
                owner = f->second;
            }
        }
        if (owner != nullptr && path_key(owner->input) == path_key(r.input)) {
            owner = nullptr;  // only this row's own input (also named by other rows)
        }
        if (owner != nullptr) {
            problems.push_back(row_label(r) + ": output " + r.output + " is the input of " +
                               row_label(*owner));
        }
    }
    return problems;
}

std::vector<batch_row> condition_rows(const batch_options& options,
                                      std::vector<std::string>& problems) {
    std::vector<batch_row> rows;
    std::string error;
    const std::vector<std::string> qs = parse_conditions(options.conditions, error);
    if (!error.empty()) {
        problems.push_back("--conditions: " + error);
        return rows;
    }
    long n = 0;
    for (const std::string& input : options.inputs) {
        for (const std::string& q : qs) {
            batch_row r;
            r.row = ++n;
            r.input = input;
            r.output = condition_output(options.out_dir, input, q, options.mode, options.extension);
            r.q_text = q;
            r.mode = options.mode;
            r.seed = options.seed;
            rows.push_back(std::move(r));
        }
    }
    return rows;
}

int run_batch(const batch_options& options, const row_runner& runner) {
    std::vector<std::string> problems;
    std::vector<batch_row> rows;
    if (!options.manifest.empty()) {
        std::string text, error;
        if (!read_manifest(options.manifest, text, error)) {
            std::printf("%s\n", error.c_str());
            return 1;
        }
        manifest_result m = parse_manifest(text, options.seed);
        rows = std::move(m.rows);
        problems = std::move(m.problems);
    } else {
        rows = condition_rows(options, problems);
    }
    for (std::string& p : check_rows(rows)) {
        problems.push_back(std::move(p));
    }
    // A report written over a row's input or output would corrupt it.
    if (!options.report.empty() && options.report != "-") {
        const std::string report_key = path_key(options.report);
        file_id report_id{};
        const bool report_exists = identify(options.report, report_id);
        for (const batch_row& r : rows) {
            for (const std::string* f : {&r.input, &r.output}) {
                file_id id{};
                const bool same = path_key(*f) == report_key ||
                                  (report_exists && identify(*f, id) && !(id < report_id) &&
                                   !(report_id < id));
                if (same) {
                    problems.push_back("--report " + options.report + " is the " +
                                       (f == &r.input ? "input" : "output") + " of " +
                                       row_label(r));
                }
            }
        }
    }
    if (!problems.empty()) {
        for (const std::string& p : problems) {
            std::printf("%s\n", p.c_str());
        }
        std::printf("%zu problem%s; nothing was run, no file was written\n", problems.size(),
                    problems.size() == 1 ? "" : "s");
        return 1;
    }

    // This shard's rows, less those already done.
    std::vector<const batch_row*> todo;
    long skipped = 0;
    double total_work = 0.0;
    for (const batch_row& r : rows) {
        if (!options.shard.takes(r)) {
            continue;
        }
        struct stat st {};
        if (options.skip_existing && ::stat(r.output.c_str(), &st) == 0) {
            ++skipped;
            continue;
        }
        todo.push_back(&r);
        total_work += input_bytes(r.input);
    }

    report_file report;
    if (!options.report.empty()) {
        std::string error;
        if (!report.open(options.report, error)) {
            std::printf("can't open report file: %s (%s)\n", options.report.c_str(), error.c_str());
            return 1;
        }
    }

    partial_files partials;
    signal_cleanup cleanup(partials);
    const bool show = !options.quiet && ::isatty(STDERR_FILENO) != 0;
    batch_console console(show, static_cast<long>(todo.size()), total_work);
    std::atomic<long> succeeded{0}, failed{0};
    std::atomic<bool> report_failed{false};

    // A row's end: its report line, the counts, the progress line.
    auto finish_row = [&](const batch_row& r, run_record& rec, double work,
                          std::chrono::steady_clock::time_point t0) {
        rec.wall_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (report.is_open() && !report.write(rec)) {
            report_failed = true;
        }
        double audio = 0.0;
        if (rec.status == "ok") {
            ++succeeded;
            if (rec.frames && rec.rate && *rec.rate > 0) {
                audio = static_cast<double>(*rec.frames) / static_cast<double>(*rec.rate);
            }
        } else {
            ++failed;
            console.message(row_label(r) + ": " + rec.status);
        }
        console.row_done(audio, work);
    };
    task_queue* commits = nullptr;

    auto run_row = [&](std::size_t i) {
        const batch_row& r = *todo[i];
        const auto t0 = std::chrono::steady_clock::now();
        run_record rec;
        rec.row = r.row;
        rec.input = r.input;
        rec.output = r.output;
        rec.q = static_cast<float>(parse_decimal(r.q_text.c_str()));
        rec.mode = r.mode;
        rec.seed = r.seed;
        rec.status.clear();
        const double work = input_bytes(r.input);
        // Through a symbolic link, the file it names is replaced (the link
        // stays); a device or a named pipe is written where it is.
        const std::string target = audio::replacement_target(r.output);
        struct stat target_info {};
        const bool direct = ::stat(target.c_str(), &target_info) == 0 &&
                            !S_ISREG(target_info.st_mode) && !S_ISDIR(target_info.st_mode);
        const std::string partial = direct ? std::string() : partial_name(target);
        bool created = false;
        bool opened = false;
        const output_opener open_output = [&](std::string& reason) {
            if (direct) {
                const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0) {
                    reason = std::strerror(errno);
                }
                opened = fd >= 0;
                return fd;
            }
            const int fd = partials.create(partial, target, reason);
            created = fd >= 0;
            opened = created;
            return fd;
        };
        try {
            runner(r, open_output, rec);
        } catch (const std::bad_alloc&) {
            rec.status = "can't allocate memory";
        } catch (const std::exception& e) {
            rec.status = e.what();
        }
        if (partials.cancelled()) {
            if (created) {
                partials.abandon(partial);
            }
            return;  // the process ends by its signal
        }
        if (rec.status == "ok" && !opened) {
            rec.status = "can't write output file: " + r.output;
        } else if (rec.status != "ok" && created) {
            partials.abandon(partial);
        }
        // The rest waits for the disk: on a thread of the commit queue, while
        // this one goes on with the next row.
        const bool commit = rec.status == "ok" && created;
        commits->post([&, &r = r, rec = std::move(rec), partial, target, commit, work,
                       t0]() mutable {
            if (commit && !partials.commit(partial, target)) {
                if (partials.cancelled()) {
                    return;
                }
                rec.status = "can't write output file: " + r.output;
            }
            finish_row(r, rec, work, t0);
        });
    };

    const unsigned jobs = options.jobs > 0 ? options.jobs : processor_count();
    std::unique_ptr<task_queue> queue;
    try {
        queue = std::make_unique<task_queue>(jobs, 4 * static_cast<std::size_t>(jobs));
    } catch (const std::exception&) {
        std::printf("can't start a thread\n");
        return 1;  // before any row: nothing written
    }
    commits = queue.get();
    run_pool(jobs, todo.size(), run_row, [&] { return partials.cancelled(); });
    queue.reset();  // every commit done
    console.finish();

    int status = (failed == 0) ? 0 : 1;
    if (report.is_open() && (!report.close() || report_failed)) {
        std::printf("can't write report file: %s\n", options.report.c_str());
        status = 1;
    }
    std::printf("%ld row%s succeeded, %ld failed, %ld skipped\n", succeeded.load(),
                succeeded.load() == 1 ? "" : "s", failed.load(), skipped);
    std::fflush(stdout);
    return status;
}

}  // namespace talverno
