// Replacing an output file whole: the new content is written to a partial
// file beside the output's name and renamed over it only when complete, so
// that the name never shows a half-written file.
#ifndef TALVERNO_AUDIO_REPLACE_H
#define TALVERNO_AUDIO_REPLACE_H

#include <sys/stat.h>

#include <string>

namespace talverno::audio {

// The name of the file an output name leads to: through symbolic links
// (also a chain, and one whose file does not exist yet) the file they name,
// so that the link is kept and its file replaced; any other name as it is.
// A loop of links gives the name itself (opening it then fails).
std::string replacement_target(const std::string& name);

// A partial file beside a target name; removed again unless committed.
class partial_file {
public:
    partial_file() = default;
    partial_file(const partial_file&) = delete;
    partial_file& operator=(const partial_file&) = delete;
    ~partial_file() { abandon(); }

    // Creates ".<name>.<random>.part" in the target's folder (never over
    // another file; the umask applies), with the permissions of `existing`
    // when it is not null (the file it will replace). False, `reason` set,
    // when no such file can be created. Call once.
    bool create(const std::string& target, const struct stat* existing, std::string& reason);

    // The partial file's descriptor (owned here), or -1.
    int fd() const { return fd_; }

    // Syncs and closes the partial file and renames it over the target;
    // false on any error, and then the partial file is removed. Everything
    // written through fd() must be complete; call at most once.
    bool commit();

    // Closes and removes the partial file (the target stays as it was).
    // Safe to call again.
    void abandon();

private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
};

}  // namespace talverno::audio

#endif
