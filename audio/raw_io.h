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

// The headerless sink: `channels` interleaved 16-bit little-endian samples a
// frame, on fd, a file the caller opened for writing (owned from here on,
// also on failure), refused when it is the input itself (same device and
// inode), then truncated if it is a regular file and written where it is.
// name "-" is standard output (fd is then -1). On failure null, `status`
// says why and `reason` (when not empty) the system's text.
std::unique_ptr<sink> open_raw_sink(const std::string& name, const struct stat& input,
                                    unsigned channels, sink_status& status, std::string& reason,
                                    int fd);

}  // namespace talverno::audio

#endif
