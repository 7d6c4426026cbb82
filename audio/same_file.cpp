/*
 * Answers whether two names lead to one file by comparing device and inode where both exist, and
 * normalised paths where neither does. The free same_file on names runs through a temporary
 * name_lookups, so single checks and bulk checks share one set of rules. Inside name_lookups,
 * look() and look_up() fill maps that are not refreshed afterwards, and key() builds on them to
 * avoid resolving the same folder twice.
 */
#include "audio/same_file.h"

#include <cerrno>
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
    // When resolution fails, the absolute path is still normalised, with its links left in place.
    const std::filesystem::path canon = std::filesystem::weakly_canonical(abs, ec);
    return (ec ? abs : canon).lexically_normal().string();
}

bool same_file(const named_file& a, const named_file& b) {
    name_lookups names;
    return names.same_file(a, b);
}

// The reference stays valid as more names are added, since std::map does not move its elements;
// the pointer file() returns relies on that.
const name_lookups::looked& name_lookups::look(const std::string& path) {
    const auto found = names_.find(path);
    if (found != names_.end()) {
        return found->second;
    }
    looked l;
    if (::lstat(path.c_str(), &l.st) == 0) {
        l.plain = !S_ISLNK(l.st.st_mode);
        // For a link, stat overwrites the link's own data with its target's. A dangling link ends
        // up neither plain nor existing.
        l.exists = l.plain || ::stat(path.c_str(), &l.st) == 0;
    } else {
        // Other errors, such as a denied folder, leave plain false, so key() falls back to
        // path_key.
        l.plain = errno == ENOENT;
    }
    return names_.emplace(path, l).first->second;
}

const struct stat* name_lookups::file(const std::string& path) {
    const looked& l = look(path);
    return l.exists ? &l.st : nullptr;
}

bool name_lookups::identify(const std::string& path, file_id& id) {
    const struct stat* st = file(path);
    if (st == nullptr) {
        return false;
    }
    id = id_of(*st);
    return true;
}

std::string name_lookups::key(const std::string& path) {
    // A name that is no link, in a folder: the folder's key and the name, as path_key's
    // resolution of the part that exists gives it.
    if (path.empty() || !look(path).plain) {
        return path_key(path);
    }
    if (path[0] != '/' && !cwd_known_) {
        std::error_code ec;
        cwd_ = std::filesystem::current_path(ec).string();
        if (ec) {
            return path_key(path);
        }
        cwd_known_ = true;
    }
    const std::filesystem::path abs = path[0] == '/' ? std::filesystem::path(path)
                                                     : std::filesystem::path(cwd_) / path;
    const std::filesystem::path leaf = abs.filename();
    // Such a last part names a folder, so it can't simply be appended to its parent's key: "out/"
    // has an empty filename.
    if (leaf.empty() || leaf == "." || leaf == "..") {
        return path_key(path);
    }
    const std::string folder = abs.parent_path().string();
    // With /work as current folder, "out/a.wav" and "out/b.wav" both use the key of "/work/out",
    // resolved once.
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
        it = folders_.emplace(folder, path_key(folder)).first;
    }
    return (std::filesystem::path(it->second) / leaf).lexically_normal().string();
}

bool name_lookups::look_up(const named_file& f, struct stat& st) {
    if (f.name == "-" && f.dash >= 0) {
        auto it = streams_.find(f.dash);
        if (it == streams_.end()) {
            looked l;
            l.exists = ::fstat(f.dash, &l.st) == 0;
            it = streams_.emplace(f.dash, l).first;
        }
        st = it->second.st;
        return it->second.exists;
    }
    const struct stat* found = file(f.name);
    if (found != nullptr) {
        st = *found;
    }
    return found != nullptr;
}

bool name_lookups::same_file(const named_file& a, const named_file& b) {
    struct stat sa {}, sb {};
    const bool a_exists = look_up(a, sa);
    const bool b_exists = look_up(b, sb);
    if (a_exists && b_exists) {
        return audio::same_file(sa, sb);
    }
    if (a_exists || b_exists) {
        return false;
    }
    // A standard stream that fstat rejects has no path, so its "-" must not match a missing file
    // of that name.
    if ((a.name == "-" && a.dash >= 0) || (b.name == "-" && b.dash >= 0)) {
        return false;
    }
    return key(a.name) == key(b.name);
}

}  // namespace talverno::audio
