// Whether two names lead to one file: the same device and inode. The one
// check every "is the output the input?" question goes through.
#ifndef TALVERNO_AUDIO_SAME_FILE_H
#define TALVERNO_AUDIO_SAME_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <string>

namespace talverno::audio {

// A file's identity, ordered (device first, then inode) so that it can key a map.
struct file_id {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const file_id&) const = default;
};

// The identity in a stat result. Pass a filled-in stat; the result holds no
// reference to it.
file_id id_of(const struct stat& st);

// Whether two stat results describe one file (same device and inode). Both
// must come from a successful stat or fstat; the file types are not compared.
bool same_file(const struct stat& a, const struct stat& b);

// Fills `id` with the identity of the file `path` names (links followed);
// false, `id` untouched, when it cannot be looked up (missing, no access).
bool identify(const std::string& path, file_id& id);

}  // namespace talverno::audio

#endif
