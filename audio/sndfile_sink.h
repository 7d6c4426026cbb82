// Writing the formats of libsndfile: a regular file replaced whole (see
// replace.h), or standard output, a pipe or a device written in place.
#ifndef TALVERNO_AUDIO_SNDFILE_SINK_H
#define TALVERNO_AUDIO_SNDFILE_SINK_H

#include <sys/stat.h>

#include <memory>
#include <string>

#include "audio/io.h"

namespace talverno::audio {

// A libsndfile sink for `info` (format, rate, channels, strings, map). A
// regular file is written beside its name and renamed over it at close();
// standard output ("-"), pipes and devices are written in place (WAV to a
// pipe gets a header whose sizes say "unknown"). Refuses the input itself.
// On failure null, `status` and `reason` say why. fd, when not -1, is a file
// the caller opened for writing (owned from here on, also on failure): it is
// written in place, truncated once it is known not to be the input, and name
// only names it; for a caller that puts the file under its name itself.
std::unique_ptr<sink> open_sndfile_sink(const std::string& name, const struct stat& input,
                                        const audio_info& info, sink_status& status,
                                        std::string& reason, int fd = -1);

}  // namespace talverno::audio

#endif
