// Reading the formats of libsndfile: files, standard input and pipes (a
// pipe's sniffed bytes fed back in front of the rest), in 16-bit scale.
#ifndef TALVERNO_AUDIO_SNDFILE_SOURCE_H
#define TALVERNO_AUDIO_SNDFILE_SOURCE_H

#include <memory>
#include <string>

#include "audio/input.h"
#include "audio/io.h"

namespace talverno::audio {

// A libsndfile source on `in` (takes its descriptor); on failure null and
// `reason` holds libsndfile's text.
std::unique_ptr<source> open_sndfile_source(input_file& in, std::string& reason);

}  // namespace talverno::audio

#endif
