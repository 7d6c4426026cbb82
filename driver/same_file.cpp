#include "driver/same_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace talverno {

namespace {

// The file a name stands for now; false when there is none.
bool identify(const named_file& f, struct stat& st) {
    if (f.name == "-" && f.dash >= 0) {
        return ::fstat(f.dash, &st) == 0;
    }
    return ::stat(f.name.c_str(), &st) == 0;
}

// A path that does not exist (yet) as the system would resolve it: its
// folder with every link resolved, and its name.
std::string resolved(const std::string& p) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) {
        return std::filesystem::path(p).lexically_normal().string();
    }
    const std::filesystem::path canon = std::filesystem::weakly_canonical(abs, ec);
    return (ec ? abs : canon).lexically_normal().string();
}

}  // namespace

bool same_file(const named_file& a, const named_file& b) {
    struct stat sa {}, sb {};
    const bool a_exists = identify(a, sa);
    const bool b_exists = identify(b, sb);
    if (a_exists && b_exists) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    if (a_exists || b_exists) {
        return false;  // one is a file, the other names none
    }
    const bool a_stream = a.name == "-" && a.dash >= 0;
    const bool b_stream = b.name == "-" && b.dash >= 0;
    if (a_stream || b_stream) {
        return false;  // a closed stream is no file
    }
    return resolved(a.name) == resolved(b.name);
}

}  // namespace talverno
