/*
 * Carries one job's output from its name to a finished file. The name is resolved once, at
 * construction; run() then calls back into open() when it is ready to write, and the caller
 * publishes after a status of 0. A non-empty partial_ means a partial file still awaits its rename
 * or removal; publish() and abandon() both empty it, so the destructor's abandon() does nothing
 * after either.
 */
#include "filejob/file_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "driver/run.h"

namespace talverno {

resolved_output resolve_output(const std::string& name) {
    resolved_output r;
    if (name == "-") {
        r.place = output_place::standard_output;
        r.target = name;
        return r;
    }
    r.target = replacement_target(name);
    struct stat st {};
    // A failed stat (a new name) and a directory both stay output_place::file; for a directory,
    // create() then fails with EISDIR.
    if (::stat(r.target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        r.place = output_place::stream;
    }
    return r;
}

job_output::job_output(const std::string& name, partial_files& partials, bool make_folders)
    : where_(resolve_output(name)), partials_(partials), make_folders_(make_folders) {}

job_output::~job_output() {
    abandon();
}

int job_output::open(bool in_place, std::string& reason) noexcept {
    if (where_.place == output_place::file && !in_place) {
        // The descriptor returned is a duplicate: partials_ keeps its own, so the caller may close
        // this one and the lock lasts until commit().
        const int fd = partials_.create(where_.target, partial_, reason, make_folders_);
        opened_ = fd >= 0;
        return fd;
    }
    // A device, a pipe, standard output: written where it is. In place: a
    // regular file (or a new one), not truncated yet.
    int fd = -1;
    if (where_.place == output_place::standard_output) {
        fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    } else {
        // Without O_CREAT, a device or pipe that has vanished since it was resolved gives an
        // error, not a new regular file.
        const int flags = O_WRONLY | O_CLOEXEC | (in_place ? O_CREAT : 0);
        fd = ::open(where_.target.c_str(), flags, 0666);
    }
    if (fd < 0) {
        // Assigning the string may throw, which noexcept would turn into termination; the -1 still
        // reports the failure.
        try {
            reason = errno == ENOMEM ? OUT_OF_MEMORY_REASON : std::strerror(errno);
        } catch (const std::exception&) {
        }
    }
    opened_ = fd >= 0;
    return fd;
}

bool job_output::publish() noexcept {
    if (partial_.empty()) {
        errno = 0;
        return opened_ || is_standard_output();
    }
    const bool published = partials_.commit(partial_, where_.target);
    // Saved so that the caller reads commit()'s errno, whatever clear() does.
    const int e = errno;
    partial_.clear();
    errno = e;
    return published;
}

void job_output::abandon() noexcept {
    if (!partial_.empty()) {
        partials_.abandon(partial_);
        partial_.clear();
    }
}

int run_into(const job& work, console& out, run_extras& extras, job_output& output) {
    if (!output.is_standard_output()) {
        extras.open_output = [&output](bool in_place, std::string& reason) {
            return output.open(in_place, reason);
        };
    }
    int status = run(work, out, &extras);
    if (status == 0 && !output.is_standard_output() && !output.opened()) {
        out.error(" can't write output file: %s \n", work.output.c_str());
        status = 1;
    }
    // An interrupted run can still return 0; publish() then finds partial_ empty and renames
    // nothing, so an old output stays as it was.
    if (status != 0 || extras.interrupted) {
        output.abandon();
    }
    return status;
}

int run_file_job(const job& work, console& out, run_extras& extras, partial_files& partials) {
    try {
        job_output output(work.output, partials);
        if (!output.is_standard_output()) {
            remove_dead_partials({work.output});
        }
        const int status = run_into(work, out, extras, output);
        if (status != 0) {
            return status;
        }
        if (!output.publish()) {
            const int e = errno;
            if (e != 0) {
                out.error(" can't write output file: %s (%s) \n", work.output.c_str(),
                          std::strerror(e));
            } else {
                out.error(" can't write output file: %s \n", work.output.c_str());
            }
            return 1;
        }
        // By now unwinding has destroyed output, and with it any unpublished partial file.
        return 0;
    } catch (const std::bad_alloc&) {
        out.error(" can't allocate memory \n");
        return 1;
    }
}

}  // namespace talverno
