// Container recognition: which audio container a file's first bytes begin
// with. Pure byte matching; nothing here reads a file.
#ifndef TALVERNO_AUDIO_SNIFF_H
#define TALVERNO_AUDIO_SNIFF_H

#include <cstddef>

namespace talverno::audio {

// Bytes read from the start of a file to recognise its container: room for
// the run of MPEG frames an MP3 without a tag must begin with, of the longest
// kind (1,728 bytes).
inline constexpr std::size_t SNIFF_BYTES = 16384;

// Containers recognised by their first bytes.
enum class container { none, wav, rf64, w64, aiff, caf, au, flac, ogg, mp3, nist };

// The container whose signature the first n bytes of a file begin with (a
// file shorter than a signature matches when all its bytes do, so a
// truncated header is still recognised), or none. MP3 without a tag needs
// six consecutive frame headers of one version, layer and rate, or, in a
// whole file (n below SNIFF_BYTES), four or five that end exactly at its end.
// head may be null when n is 0.
container sniff(const unsigned char* head, std::size_t n);

// The container's short name ("WAV", "FLAC", ...); none gives "headerless".
// Static text: do not free or modify it.
const char* container_name(container c);

// Whether libsndfile reads the container from a pipe.
bool pipe_readable(container c);

}  // namespace talverno::audio

#endif
