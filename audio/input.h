// Opening an input: a path or standard input, measured and sniffed before
// its format is known; a source (raw_io.h, sndfile_source.h) takes it over.
#ifndef TALVERNO_AUDIO_INPUT_H
#define TALVERNO_AUDIO_INPUT_H

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "audio/sniff.h"

namespace talverno::audio {

// An opened input: a path or standard input ("-"), before its format is known.
struct input_file {
    std::string name;
    std::FILE* file = nullptr;  // owned; for standard input a duplicate descriptor
    bool is_stdin = false;
    struct stat info {};
    bool seekable = false;  // a regular file (or a device): the length is measurable
    long size = -1;         // bytes, as the C library measures them; -1 when not seekable
    std::string prefix;     // bytes already read from a pipe to sniff it
    container kind = container::none;

    input_file() = default;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    ~input_file();
};

// Status of opening an input.
enum class open_status { ok, cannot_open, cannot_measure, cannot_read };

// Opens `name` ("-": standard input), refuses directories, measures a file
// (fseek and ftell: a named path that is a pipe gives cannot_measure) and reads its first bytes to sniff the container.
open_status open_input(const std::string& name, input_file& in);

}  // namespace talverno::audio

#endif
