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
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <new>
#include <system_error>
#include <thread>

#include "batch/pool.h"
#include "batch/progress.h"
#include "driver/decimal.h"
#include "filejob/checks.h"
#include "filejob/file_job.h"
#include "filejob/partials.h"
#include "filejob/report_file.h"

namespace talverno {

namespace {

// The whole of descriptor fd into text. Read with the system's calls, not a
// stream: a stream that runs out of memory ends the text early without a
// word, and a cut manifest would be read as another one.
bool read_all(int fd, std::string& text) {
    text.clear();
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(block, static_cast<std::size_t>(n));  // may throw std::bad_alloc
    }
}

bool read_manifest(const std::string& name, std::string& text, std::string& error) {
    if (name == "-") {
        if (!read_all(STDIN_FILENO, text)) {
            error = "can't read the manifest from standard input";
            return false;
        }
        return true;
    }
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        error = "can't open manifest: " + name;
        return false;
    }
    bool read = false;
    try {
        read = read_all(fd, text);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (!read) {
        error = "can't read manifest: " + name;
        return false;
    }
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

std::vector<std::string> check_rows(const std::vector<batch_row>& rows,
                                    const protected_files& files) {
    std::vector<planned_job> jobs;
    jobs.reserve(rows.size());
    for (const batch_row& r : rows) {
        jobs.push_back({row_label(r), r.input, r.output});
    }
    return check_jobs(jobs, files);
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
    long position = 0;
    const bool blind = !options.blind_key.empty();
    const std::vector<std::string> codes =
        blind ? blind_codes(options.blind_seed, options.inputs.size() * options.modes.size() * qs.size())
              : std::vector<std::string>();
    for (const std::string& input : options.inputs) {
        ++position;
        bool first_mode = true;
        for (const char mode : options.modes) {
            for (const std::string& value : qs) {
                const bool reference = value == "ref";
                if (reference && !first_mode) {
                    continue;  // one reference per input
                }
                batch_row r;
                r.row = ++n;
                r.input = input;
                r.mode = reference ? 'R' : mode;
                r.seed = input_seed(options.seed, options.input_seeds, position, input);
                r.code = blind ? codes[static_cast<std::size_t>(n - 1)] : "";
                name_fields f = condition_fields(input, options.extension);
                f.mode = r.mode;
                f.seed = r.seed;
                f.code = r.code;
                if (reference) {
                    f.q = f.snr = "ref";
                } else if (options.by_snr) {
                    r.snr_text = f.snr = value;
                } else {
                    r.q_text = f.q = value;
                }
                std::string name = blind ? f.code + f.ext : default_name(f);
                if (!options.name_template.empty()) {
                    name = expand_name(options.name_template, f, error);
                    if (!error.empty()) {
                        problems.push_back(error);
                        return {};
                    }
                }
                // Every output stays in --out-dir, under a name a file can have.
                if (const std::string bad = output_name_problem(name); !bad.empty()) {
                    problems.push_back(
                        (options.name_template.empty() ? std::string("condition output ")
                                                       : "--name " + options.name_template +
                                                             ": the output ") +
                        name + " " + bad);
                    return {};
                }
                const std::string& dir = options.out_dir;
                r.output = dir.empty()          ? name
                           : dir.back() == '/' ? dir + name
                                               : dir + "/" + name;
                rows.push_back(std::move(r));
            }
            first_mode = false;
        }
    }
    return rows;
}

namespace {

// A row's record before it runs: what the row names.
run_record record_of(const batch_row& r, const batch_options& options) {
    run_record rec;
    rec.row = r.row;
    rec.input = r.input;
    rec.output = r.output;
    rec.q = static_cast<float>(parse_decimal(r.q_text.c_str()));
    if (!r.snr_text.empty()) {
        rec.snr_target = parse_decimal(r.snr_text.c_str());
    }
    rec.mode = r.mode;
    rec.seed = r.seed;
    rec.code = r.code;
    rec.command_line = options.command_line;
    rec.status.clear();
    return rec;
}

// The failure line of a row that ran out of memory, made without any.
void print_out_of_memory(batch_console& console, const batch_row& r) {
    char text[160];
    if (r.line > 0) {
        std::snprintf(text, sizeof text, "manifest row %ld (line %ld): can't allocate memory", r.row,
                      r.line);
    } else {
        std::snprintf(text, sizeof text, "row %ld: can't allocate memory", r.row);
    }
    console.message(text);
}

int run_rows(const batch_options& options, const row_runner& runner);

// The files of a listening-test set at the end of a run: the condition list
// and the key of the codes, in test-plan order, and the summary table (with a
// condition list). Returns 0, or 1 after printing what could not be written.
int write_set_files(const batch_options& options, std::vector<set_entry>& entries, bool lost,
                    partial_files& partials) {
    sort_as_test_plan(entries);
    int status = 0;
    const std::tuple<const char*, const std::string*, std::string (*)(const std::vector<set_entry>&)>
        files[] = {{"condition list", &options.condition_list, condition_list_text},
                   {"key of the codes", &options.blind_key, blind_key_text}};
    for (const auto& [what, path, text] : files) {
        if (path->empty()) {
            continue;
        }
        std::string reason = lost ? "can't allocate memory" : "";
        if (lost || !write_whole_file(*path, text(entries), partials, reason)) {
            std::printf("can't write the %s: %s (%s)\n", what, path->c_str(), reason.c_str());
            status = 1;
        }
    }
    if (!options.condition_list.empty()) {
        std::fputs(summary_text(entries).c_str(), stdout);
    }
    return status;
}

}  // namespace

int run_batch(const batch_options& options, const row_runner& runner) {
    // Memory that runs out before the rows (reading and checking them,
    // setting up the run) stops it with nothing written; each row deals
    // with its own.
    try {
        return run_rows(options, runner);
    } catch (const std::bad_alloc&) {
        std::printf("can't allocate memory\n");
    } catch (const std::system_error&) {
        // The signal watcher's thread: none of the rows has started.
        std::printf("can't start a thread\n");
    }
    std::fflush(stdout);
    return 1;
}

namespace {

// The rows of a run, read and checked: false after printing the problems
// (nothing was run, status 1) or a dry run's list (status 1 when the run
// would be refused, else 0).
bool gather_rows(const batch_options& options, std::vector<batch_row>& rows, int& status) {
    status = 1;
    std::vector<std::string> problems;
    if (!options.manifest.empty()) {
        std::string text, error;
        if (!read_manifest(options.manifest, text, error)) {
            std::printf("%s\n", error.c_str());
            return false;
        }
        manifest_result m = parse_manifest(text, options.seed);
        rows = std::move(m.rows);
        problems = std::move(m.problems);
        give_input_seeds(rows, options.seed, options.input_seeds);
        if (!options.blind_key.empty()) {
            const std::vector<std::string> codes = blind_codes(options.blind_seed, rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                rows[i].code = codes[i];
                rows[i].output = blind_output(rows[i].output, codes[i]);
            }
        }
    } else {
        rows = condition_rows(options, problems);
    }
    protected_files run_files{options.manifest, options.report, {}};
    for (const auto& [option, name] : {std::pair{"--condition-list", &options.condition_list},
                                       std::pair{"--blind", &options.blind_key}}) {
        if (!name->empty()) {
            run_files.written.emplace_back(option, *name);
        }
    }
    for (std::string& p : check_rows(rows, run_files)) {
        problems.push_back(std::move(p));
    }
    if (options.dry_run) {
        const std::string text = dry_run_text(rows, problems, options.skip_existing);
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        status = problems.empty() ? 0 : 1;
        return false;
    }
    if (!problems.empty()) {
        for (const std::string& p : problems) {
            std::printf("%s\n", p.c_str());
        }
        std::printf("%zu problem%s; nothing was run, no file was written\n", problems.size(),
                    problems.size() == 1 ? "" : "s");
        return false;
    }
    return true;
}

// The rows this shard runs, less those already done, and what they weigh
// for the progress line.
struct selected_rows {
    std::vector<const batch_row*> todo;
    std::vector<double> work;  // each todo row's input bytes
    std::vector<const batch_row*> skipped_rows;  // their outputs exist (--skip-existing)
    long skipped = 0;
    double total_work = 0.0;
};

selected_rows select_rows(const batch_options& options, const std::vector<batch_row>& rows) {
    selected_rows selected;
    for (const batch_row& r : rows) {
        if (!options.shard.takes(r)) {
            continue;
        }
        struct stat st {};
        if (options.skip_existing && ::stat(r.output.c_str(), &st) == 0) {
            ++selected.skipped;
            selected.skipped_rows.push_back(&r);
            continue;
        }
        selected.todo.push_back(&r);
        selected.work.push_back(input_bytes(r.input));
        selected.total_work += selected.work.back();
    }

    return selected;
}

// One pass over the selected rows: each row a file job (filejob/) on a
// thread of the pool, published on a thread of the commit queue.
class row_pass {
public:
    row_pass(const batch_options& options, const row_runner& runner, const selected_rows& rows,
             report_file& report, partial_files& partials, batch_console& console)
        : options_(options),
          runner_(runner),
          rows_(rows),
          report_(report),
          partials_(partials),
          console_(console) {}

    // Runs row i of the selection. Never throws.
    void run_row(std::size_t i) noexcept {
        const batch_row& r = *rows_.todo[i];
        const auto t0 = std::chrono::steady_clock::now();
        const double work = rows_.work[i];
        try {
            run_record rec = record_of(r, options_);
            auto output = std::make_shared<job_output>(r.output, partials_, true);
            try {
                runner_(r, *output, rec);
            } catch (const std::bad_alloc&) {
                rec.status = "can't allocate memory";
            } catch (const std::exception& e) {
                rec.status = e.what();
            }
            if (partials_.cancelled()) {
                output->abandon();
                return;  // the process ends by its signal
            }
            if (rec.status != "ok") {
                output->abandon();
            }
            // The rest waits for the disk: on a thread of the commit queue, while
            // this one goes on with the next row; on this one when the queue
            // has no room for it (no memory).
            const bool commit = rec.status == "ok";
            auto task = [this, &r = r, rec = std::move(rec), output, commit, work,
                         t0]() mutable noexcept {
                if (commit && !output->publish()) {
                    if (partials_.cancelled()) {
                        return;
                    }
                    try {
                        rec.status = "can't write output file: " + r.output;
                    } catch (const std::exception&) {
                        finish_row(r, nullptr, work, t0);
                        return;
                    }
                }
                finish_row(r, &rec, work, t0);
            };
            try {
                commits->post(task);
            } catch (const std::exception&) {
                task();
            }
        } catch (const std::exception&) {
            // Out of memory outside the row's run: its partial file goes
            // with its output, it fails.
            if (!partials_.cancelled()) {
                finish_row(r, nullptr, work, t0);
            }
        }
    }

    // A row's end: its report line, the counts, the progress line. rec is
    // null for a row that ran out of memory before its record was complete.
    // Never throws: with no memory left the report misses the line (and
    // says so at the end) and the row's line is printed without any.
    void finish_row(const batch_row& r, run_record* rec, double work,
                    std::chrono::steady_clock::time_point t0) noexcept {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const bool ok = rec != nullptr && rec->status == "ok";
        if (collect_) {
            try {
                set_entry e{rec != nullptr ? *rec : record_of(r, options_), condition_id(r), r.code};
                if (rec == nullptr) {
                    e.record.status = "can't allocate memory";
                }
                std::lock_guard<std::mutex> lock(entries_mutex_);
                entries.push_back(std::move(e));
            } catch (const std::exception&) {
                entries_lost = true;
            }
        }
        if (report_.is_open()) {
            if (rec != nullptr) {
                rec->wall_seconds = seconds;
                report_.write(*rec);
            } else {
                try {
                    run_record lost = record_of(r, options_);
                    lost.status = "can't allocate memory";
                    lost.wall_seconds = seconds;
                    report_.write(lost);
                } catch (const std::exception&) {
                    report_.lose_line();
                }
            }
        }
        double audio = 0.0;
        if (ok) {
            ++succeeded;
            if (rec->frames && rec->rate && *rec->rate > 0) {
                audio = static_cast<double>(*rec->frames) / static_cast<double>(*rec->rate);
            }
        } else {
            ++failed;
            bool printed = false;
            if (rec != nullptr) {
                try {
                    console_.message(row_label(r) + ": " + rec->status);
                    printed = true;
                } catch (const std::exception&) {
                }
            }
            if (!printed) {
                print_out_of_memory(console_, r);
            }
        }
        console_.row_done(audio, work);
    }

    task_queue* commits = nullptr;  // where rows are published
    std::atomic<long> succeeded{0}, failed{0};
    // Each row's record for the condition list, the key and the summary.
    std::vector<set_entry> entries;
    std::atomic<bool> entries_lost{false};

private:
    const batch_options& options_;
    const row_runner& runner_;
    const selected_rows& rows_;
    report_file& report_;
    partial_files& partials_;
    batch_console& console_;
    const bool collect_ = !options_.condition_list.empty() || !options_.blind_key.empty();
    std::mutex entries_mutex_;
};

int run_rows(const batch_options& options, const row_runner& runner) {
    std::vector<batch_row> rows;
    if (int status = 1; !gather_rows(options, rows, status)) {
        return status;
    }
    const selected_rows selected = select_rows(options, rows);

    report_file report;
    if (!options.report.empty()) {
        std::string error;  // its folder is made as the outputs' are (--out-dir out --report out/r.jsonl)
        if (!make_parent_folders(options.report, error) || !report.open(options.report, error)) {
            std::printf("can't open report file: %s (%s)\n", options.report.c_str(), error.c_str());
            return 1;
        }
    }

    // What killed runs left beside these outputs, before any row of this
    // run makes its own.
    {
        std::vector<std::string> outputs;
        outputs.reserve(rows.size());
        for (const batch_row& r : rows) {
            outputs.push_back(r.output);
        }
        remove_dead_partials(outputs);
    }

    partial_files partials;
    signal_cleanup cleanup(partials);
    const bool show = !options.quiet && ::isatty(STDERR_FILENO) != 0;
    batch_console console(show, static_cast<long>(selected.todo.size()), selected.total_work);
    row_pass pass(options, runner, selected, report, partials, console);

    const unsigned jobs = options.jobs > 0 ? options.jobs : processor_count();
    std::unique_ptr<task_queue> queue;
    try {
        queue = std::make_unique<task_queue>(jobs, 4 * static_cast<std::size_t>(jobs));
    } catch (const std::system_error&) {
        std::printf("can't start a thread\n");
        return 1;  // before any row: nothing written
    }
    pass.commits = queue.get();
    run_pool(
        jobs, selected.todo.size(), [&pass](std::size_t i) { pass.run_row(i); },
        [&] { return partials.cancelled(); });
    queue.reset();  // every commit done
    console.finish();

    int status = (pass.failed == 0) ? 0 : 1;
    if (report.is_open() && !report.close()) {
        if (report.out_of_memory()) {
            std::printf("can't write report file: %s (can't allocate memory)\n",
                        options.report.c_str());
        } else {
            std::printf("can't write report file: %s\n", options.report.c_str());
        }
        status = 1;
    }
    if ((!options.condition_list.empty() || !options.blind_key.empty()) && !partials.cancelled()) {
        // Rows skipped for their existing outputs keep their places, without figures.
        for (const batch_row* r : selected.skipped_rows) {
            set_entry e{record_of(*r, options), condition_id(*r), r->code};
            e.record.status = "skipped (it exists)";
            pass.entries.push_back(std::move(e));
        }
        status = write_set_files(options, pass.entries, pass.entries_lost, partials) == 0 ? status : 1;
    }
    std::printf("%ld row%s succeeded, %ld failed, %ld skipped\n", pass.succeeded.load(),
                pass.succeeded.load() == 1 ? "" : "s", pass.failed.load(), selected.skipped);
    std::fflush(stdout);
    return status;
}

}  // namespace

}  // namespace talverno
