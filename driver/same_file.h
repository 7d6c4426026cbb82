// Whether two names given to the program are one file: for the checks that
// keep a report, a manifest and a run's input and output apart.
#ifndef TALVERNO_DRIVER_SAME_FILE_H
#define TALVERNO_DRIVER_SAME_FILE_H

#include <string>

namespace talverno {

// A name as the program was given it: a path, or "-" for a standard stream,
// which stream (STDIN_FILENO, STDOUT_FILENO) depending on its role.
struct named_file {
    const std::string& name;
    int dash = -1;  // the descriptor "-" stands for; -1: "-" is a file of that name
};

// Whether a and b are one file: the same device and inode where both exist
// (through symbolic and hard links alike, and a standard stream by what it
// is open on, so /dev/stdout is "-" as an output), else, where neither
// exists yet, the same resolved folder and name. The caller must not take
// false for "safe to write both": a file can appear between the check and
// the write. May throw std::bad_alloc.
bool same_file(const named_file& a, const named_file& b);

}  // namespace talverno

#endif
