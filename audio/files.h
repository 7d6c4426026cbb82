// Audio files behind one small interface: sources that read frames in
// 16-bit scale (full scale 32768) and sinks that write them, for headerless
// 16-bit files (the program's original form) and the formats of libsndfile,
// on files, standard input and output, and pipes. No process-wide state.
#ifndef TALVERNO_AUDIO_FILES_H
#define TALVERNO_AUDIO_FILES_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talverno::audio {

// The rate the noise shaping is defined at.
inline constexpr unsigned PROCESSING_RATE = 48000;

// Containers recognised by their first bytes.
enum class container { none, wav, rf64, w64, aiff, caf, au, flac, ogg, mp3, nist };

// The container whose signature the first n bytes of a file begin with (a
// file shorter than a signature matches when all its bytes do, so a
// truncated header is still recognised), or none. MP3 without a tag needs
// two consecutive frame headers. head may be null when n is 0.
container sniff(const unsigned char* head, std::size_t n);

// The container's short name ("WAV", "FLAC", ...); none gives "headerless".
const char* container_name(container c);

// The encoding of a libsndfile format (major | subtype) as a short name:
// "PCM_16", "PCM_24", "FLOAT", "VORBIS", ...; "OTHER" for one not named
// here. 0 (headerless) gives "PCM_16".
const char* encoding_name(int format);

// Whether libsndfile reads the container from a pipe.
bool pipe_readable(container c);

// An output format: its name, libsndfile major format, the encoding it falls
// back to when neither the input's nor 16-bit PCM fits, and whether it can
// go to a pipe. The headerless format has major 0.
struct format_entry {
    const char* name;
    int major;
    int fallback;
    bool pipe_ok;
};

// The format of a --format name or a file extension (without the dot,
// either case: "wav", "flac", "aif", "aiff", "w64", "rf64", "caf", "au",
// "ogg", "opus", "mp3", "raw"); null for any other name.
const format_entry* find_format(std::string_view name);

// The format an output name asks for by its extension; null: headerless.
const format_entry* format_of_name(const std::string& name);

// The headerless format.
const format_entry& raw_format();

// What a source delivers and a sink is made for.
struct audio_info {
    int format = 0;  // libsndfile major | subtype; 0 for headerless 16-bit
    unsigned rate = PROCESSING_RATE;
    unsigned channels = 1;
    bool length_known = false;
    std::uint64_t frames = 0;                          // when length_known
    std::vector<std::pair<int, std::string>> strings;  // SF_STR_ type, text
    std::vector<int> channel_map;                      // SF_CHANNEL_MAP_ values, or empty
};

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
// (fseek and ftell, as the headerless path always has: a path that is a pipe
// gives cannot_measure) and reads its first bytes to sniff the container.
open_status open_input(const std::string& name, input_file& in);

// Reads frames, interleaved, in 16-bit scale.
class source {
public:
    virtual ~source() = default;
    const audio_info& info() const { return info_; }
    // Reads up to `frames` frames into out (room for frames * channels
    // values). Returns the frames read (0 at the end) or -1 on a read error.
    virtual std::int64_t read(double* out, std::size_t frames) = 0;

protected:
    audio_info info_;
};

// A headerless 16-bit source on `in` (takes its descriptor), mono at `rate`.
// Null when the stream cannot be set up.
std::unique_ptr<source> open_raw_source(input_file& in, unsigned rate);

// A libsndfile source on `in` (takes its descriptor); on failure null and
// `reason` holds libsndfile's text.
std::unique_ptr<source> open_sndfile_source(input_file& in, std::string& reason);

// Writes frames, interleaved, in 16-bit scale, in the sink's encoding:
// integers rounded half away from zero and saturated (NaN as 0), floats as
// they are.
class sink {
public:
    virtual ~sink() = default;
    // Writes `frames` frames of `in`; false on a write error.
    virtual bool write(const double* in, std::size_t frames) = 0;
    // Completes the output (flush, close, and for a file written beside its
    // name the rename over it); false on any error, and then no half-written
    // audio file is left under the output's name.
    virtual bool close() = 0;
};

// Status of opening an output.
enum class sink_status { ok, same_file, cannot_open, cannot_pipe };

// The headerless sink, as the program has always opened it: created without
// truncation, refused when it is the input itself (same device and inode),
// then truncated. "-" is standard output.
// fd, when not -1, is a file the caller opened for writing (owned from here
// on, also on failure), used in place of opening name.
std::unique_ptr<sink> open_raw_sink(const std::string& name, const struct stat& input,
                                    sink_status& status, int fd = -1);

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

// libsndfile's version text, "libsndfile-1.2.0" style.
std::string library_version();

}  // namespace talverno::audio

#endif
