// The formats: the table of output formats and their names, the rules that
// pick an output's encoding, and the console's description of a stream.
#ifndef TALVERNO_AUDIO_FORMATS_H
#define TALVERNO_AUDIO_FORMATS_H

#include <string>
#include <string_view>

#include "audio/io.h"

namespace talverno::audio {

// The encoding of a libsndfile format (major | subtype) as a short name:
// "PCM_16", "PCM_24", "FLOAT", "VORBIS", ...; "OTHER" for one not named
// here. 0 (headerless) gives "PCM_16".
const char* encoding_name(int format);

// An output format: its name, libsndfile major format, the encoding it falls
// back to when neither the input's nor 16-bit PCM fits, and whether it can
// go to a pipe. The headerless format has major 0.
struct format_entry {
    const char* name;
    int major;
    int fallback;
    bool pipe_ok;
    // An extension only the option form takes for this format: in the
    // four-argument form an output name with it gets headerless samples.
    bool option_form_only = false;
};

// The format of a --format name or a file extension (without the dot,
// either case: "wav", "flac", "aif", "aiff", "w64", "rf64", "caf", "au",
// "ogg", "opus", "mp3", "sph", "nist", "snd", "aifc", "oga", "raw"); null
// for any other name.
const format_entry* find_format(std::string_view name);

// The format an output name asks for by its extension; null: headerless.
const format_entry* format_of_name(const std::string& name);

// The first entry of the table whose major format is that of `format`
// (major | subtype; WAVEX counts as WAV, 0 gives the headerless entry); null
// for a major not in the table.
const format_entry* format_of_major(int format);

// Whether an output name's extension names an audio format that is not in
// the table (libsndfile's own names, and common others: "voc", "m4a", ...):
// such a name is no headerless output's.
bool names_other_format(const std::string& name);

// The headerless format.
const format_entry& raw_format();

// A description for the console: "WAV (Microsoft), Signed 16 bit PCM,
// 16000 Hz, 2 channels", then with_length: ", 3.500 s" or ", length unknown".
std::string describe(const audio_info& info, bool with_length = true);

// The libsndfile format (major | subtype) for writing `input` in `entry`:
// the input's encoding where the format holds it (8-bit PCM either signed or
// unsigned), else 16-bit PCM, else the format's own encoding. WAV becomes
// WAVEX for more than two channels or a WAVEX input. 0 for headerless.
int output_format(const format_entry& entry, const audio_info& input);

// Checks, without touching any file, that `format` holds this rate and
// channel count. Returns "" or libsndfile's reason.
std::string check_writable(int format, unsigned rate, unsigned channels);

// libsndfile's version text, "libsndfile-1.2.0" style.
std::string library_version();

}  // namespace talverno::audio

#endif
