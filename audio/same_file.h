// Whether two names lead to one file: the one check every "is the output
// the input?", "is the report the manifest?" and "do two rows write one
// file?" question goes through.
#ifndef TALVERNO_AUDIO_SAME_FILE_H
#define TALVERNO_AUDIO_SAME_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <map>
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

// A path's identity for names that need not exist yet: absolute, normal,
// every link of the part that exists resolved. May throw std::bad_alloc.
std::string path_key(const std::string& path);

// A name as the program was given it: a path, or "-" for a standard stream,
// which stream (STDIN_FILENO, STDOUT_FILENO) depending on its role.
struct named_file {
    const std::string& name;
    int dash = -1;  // the descriptor "-" stands for; -1: "-" is a file of that name
};

// Whether a and b are one file: the same device and inode where both exist
// (through symbolic and hard links alike, and a standard stream by what it
// is open on, so /dev/stdout is "-" as an output), else, where neither
// exists yet, the same path_key. The caller must not take false for "safe
// to write both": a file can appear between the check and the write. May
// throw std::bad_alloc.
bool same_file(const named_file& a, const named_file& b);

// The names of one check looked up once each: their files (links followed) and their path
// keys, each folder's key found once for all the names in it. For checks over many names at
// one moment: a name is seen as it was at its first look-up. Every answer is that of the
// function of the same name above. May throw std::bad_alloc.
class name_lookups {
public:
    // The file `path` names, links followed (stat), or null when there is none.
    const struct stat* file(const std::string& path);
    bool identify(const std::string& path, file_id& id);
    std::string key(const std::string& path);
    bool same_file(const named_file& a, const named_file& b);

private:
    struct looked {
        bool exists = false;  // the file, links followed
        bool plain = false;   // the name itself is no link, or names nothing (lstat: ENOENT)
        struct stat st {};
    };
    const looked& look(const std::string& path);
    bool look_up(const named_file& f, struct stat& st);

    std::map<std::string, looked> names_;
    std::map<int, looked> streams_;  // "-" by its descriptor
    std::map<std::string, std::string> folders_;
    std::string cwd_;
    bool cwd_known_ = false;
};

}  // namespace talverno::audio

#endif
