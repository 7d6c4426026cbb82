// Writing the formats of libsndfile into a file the caller opened (a
// partial file, a device, a named pipe), or to standard output.
#ifndef TALVERNO_AUDIO_SNDFILE_SINK_H
#define TALVERNO_AUDIO_SNDFILE_SINK_H

#include <sys/stat.h>

#include <memory>
#include <string>

#include "audio/io.h"

namespace talverno::audio {

// A libsndfile sink for `info` (format, rate, channels, strings, map) on fd,
// a file the caller opened for reading and writing (owned from here on,
// also on failure): a regular file is truncated once it is known not to be
// the input and written from its start; a pipe or a device is written as a
// stream (WAV to a pipe gets a header whose sizes say "unknown"). name "-"
// is standard output (fd is then -1); otherwise name only names the file.
// Refuses the input itself. On failure null, `status` and `reason` say why.
std::unique_ptr<sink> open_sndfile_sink(const std::string& name, const struct stat& input,
                                        const audio_info& info, sink_status& status,
                                        std::string& reason, int fd = -1);

}  // namespace talverno::audio

#endif
