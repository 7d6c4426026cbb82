/*
 * Reduces stat results to device and inode pairs and compares those, so two hard links to a file
 * count as one.
 */
#include "audio/same_file.h"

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

}  // namespace talverno::audio
