// Headerless 16-bit files, the program's original form: mono, signed,
// little-endian samples and nothing else, read and written as they have
// always been.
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

// The headerless sink, as the program has always opened it: created without
// truncation, refused when it is the input itself (same device and inode),
// then truncated. "-" is standard output.
// fd, when not -1, is a file the caller opened for writing (owned from here
// on, also on failure), used in place of opening name.
std::unique_ptr<sink> open_raw_sink(const std::string& name, const struct stat& input,
                                    sink_status& status, int fd = -1);

}  // namespace talverno::audio

#endif
