// Headerless 16-bit files: mono, signed, little-endian samples and nothing
// else, read and written sample for sample.
#ifndef TALVERNO_AUDIO_RAW_IO_H
#define TALVERNO_AUDIO_RAW_IO_H

#include <sys/stat.h>

#include <memory>
#include <string>

#include "audio/input.h"
#include "audio/io.h"

namespace talverno::audio {

// A headerless 16-bit source on `in` (takes its descriptor), mono at `rate`.
// Null when the stream cannot be set up.
std::unique_ptr<source> open_raw_source(input_file& in, unsigned rate);

// How a headerless sink puts a regular file under its name.
enum class raw_placement {
    // Created without truncation, refused when it is the input itself (same
    // device and inode), then truncated and written where it is: the
    // four-argument form with a headerless input and output.
    in_place,
    // Written beside its name (through a symbolic link, beside the file it
    // names) and renamed over it at close(), so that a run that fails leaves
    // an existing file as it was.
    replace,
};

// The headerless sink: `channels` interleaved 16-bit little-endian samples a
// frame. "-" is standard output; a device or a named pipe is written where it
// is; a regular file (or a new one) as `placement` says. On failure null,
// `status` says why and `reason` (when not empty) the system's text.
// fd, when not -1, is a file the caller opened for writing (owned from here
// on, also on failure), written in place whatever `placement` says.
std::unique_ptr<sink> open_raw_sink(const std::string& name, const struct stat& input,
                                    unsigned channels, raw_placement placement,
                                    sink_status& status, std::string& reason, int fd = -1);

}  // namespace talverno::audio

#endif
