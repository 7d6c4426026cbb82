#include "audio/same_file.h"

#include <filesystem>
#include <system_error>

namespace talverno::audio {

file_id id_of(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

bool same_file(const struct stat& a, const struct stat& b) {
    return id_of(a) == id_of(b);
}

bool identify(const std::string& path, file_id& id) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    id = id_of(st);
    return true;
}

std::string path_key(const std::string& p) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) {
        return std::filesystem::path(p).lexically_normal().string();
    }
    const std::filesystem::path canon = std::filesystem::weakly_canonical(abs, ec);
    return (ec ? abs : canon).lexically_normal().string();
}

namespace {

// The file a name stands for now; false when there is none.
bool look_up(const named_file& f, struct stat& st) {
    if (f.name == "-" && f.dash >= 0) {
        return ::fstat(f.dash, &st) == 0;
    }
    return ::stat(f.name.c_str(), &st) == 0;
}

}  // namespace

bool same_file(const named_file& a, const named_file& b) {
    struct stat sa {}, sb {};
    const bool a_exists = look_up(a, sa);
    const bool b_exists = look_up(b, sb);
    if (a_exists && b_exists) {
        return same_file(sa, sb);
    }
    if (a_exists || b_exists) {
        return false;  // one is a file, the other names none
    }
    const bool a_stream = a.name == "-" && a.dash >= 0;
    const bool b_stream = b.name == "-" && b.dash >= 0;
    if (a_stream || b_stream) {
        return false;  // a closed stream is no file
    }
    return path_key(a.name) == path_key(b.name);
}

}  // namespace talverno::audio
