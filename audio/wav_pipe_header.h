// The header of a WAV file written to a pipe, made here because libsndfile
// does not write WAV where it cannot seek back: its sizes say "unknown".
#ifndef TALVERNO_AUDIO_WAV_PIPE_HEADER_H
#define TALVERNO_AUDIO_WAV_PIPE_HEADER_H

#include <string>

#include "audio/io.h"

namespace talverno::audio {

// The bytes of a WAV header for `info`'s rate, channels and channel map
// with samples of libsndfile subtype `sub` (PCM_U8, PCM_16, PCM_24, PCM_32,
// FLOAT or DOUBLE; any other is taken as 32 bits), the data size 0x7FFFF000
// (sox's "unknown") and the RIFF size to match;
// WAVE_FORMAT_EXTENSIBLE for more than two channels or integers over 16 bits.
std::string wav_pipe_header(int sub, const audio_info& info);

}  // namespace talverno::audio

#endif
