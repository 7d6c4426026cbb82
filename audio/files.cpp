/*
 * Reads and writes sound as blocks of double values on a 16-bit scale, with headerless 16-bit data
 * handled directly and the other formats going through libsndfile. open_input opens and measures
 * the input and recognises its container from the first bytes; open_raw_source or
 * open_sndfile_source then takes the FILE and any sniffed bytes out of the input_file, so an
 * input_file serves one source. For output, output_format picks container and encoding,
 * check_writable tries them out, and a sink opener compares the target with the input's stat data
 * before old content is touched. A sink must be closed explicitly: close() writes what is still
 * buffered and reports late errors, while the destructors just release resources.
 */
#include "audio/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <thread>

#include "mnru/convert.h"

namespace talverno::audio {

namespace {

// Bytes read from the start of a file to recognise its container: room for
// two MPEG frames of the longest kind.
constexpr std::size_t SNIFF_BYTES = 4096;

// Frames a sink collects before it hands them to libsndfile.
constexpr std::size_t SINK_BATCH = 8192;

// ---------------------------------------------------------------- signatures

struct signature {
    container kind;
    const char* pattern;  // '?' matches any byte
    // Stored rather than measured with strlen, because the W64 pattern contains zero bytes.
    std::size_t length;
};

// Tried from top to bottom by sniff, which takes the first match. Four bytes are enough to match,
// so the patterns of different containers must differ within their first four bytes.
constexpr signature SIGNATURES[] = {
    {container::wav, "RIFF????WAVE", 12},
    {container::wav, "RIFX????WAVE", 12},
    {container::rf64, "RF64????WAVE", 12},
    {container::rf64, "BW64????WAVE", 12},
    {container::w64, "riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x00", 16},
    {container::aiff, "FORM????AIFF", 12},
    {container::aiff, "FORM????AIFC", 12},
    {container::caf, "caff", 4},
    {container::au, ".snd", 4},
    {container::au, "dns.", 4},
    {container::flac, "fLaC", 4},
    {container::ogg, "OggS", 4},
    {container::nist, "NIST_1A\n", 8},
    {container::mp3, "ID3\x02", 4},
    {container::mp3, "ID3\x03", 4},
    {container::mp3, "ID3\x04", 4},
};

bool matches(const signature& s, const unsigned char* head, std::size_t n) {
    // At least the first four bytes must be there; beyond the file's end
    // every byte counts as matching (a truncated header).
    if (n < 4) {
        return false;
    }
    // Stops at the shorter of pattern and data. With just the bytes "RIFF" present, four
    // comparisons succeed and the result is a match for WAV.
    for (std::size_t i = 0; i < s.length && i < n; ++i) {
        // The cast matters for pattern bytes above 0x7F, such as those in the W64 entry: where
        // char is signed they would be negative and never equal the unsigned file byte.
        if (s.pattern[i] != '?' && static_cast<unsigned char>(s.pattern[i]) != head[i]) {
            return false;
        }
    }
    return true;
}

// Length in bytes of the MPEG audio frame whose header is at p, or 0 when
// the four bytes are not a valid header. version_layer_rate receives the
// fields that stay the same from frame to frame.
std::size_t mpeg_frame_length(const unsigned char* p, unsigned& version_layer_rate) {
    // A frame starts with eleven set bits: all of the first byte and the top three of the second.
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) {
        return 0;
    }
    // As an example, the bytes FF FB 90 give version 3 (MPEG 1), layer 1 (III), bitrate index 9
    // and rate index 0, that is 128 kbit/s at 44100 Hz without padding.
    const unsigned version = (p[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const unsigned layer = (p[1] >> 1) & 3;    // 1: III, 2: II, 3: I
    const unsigned bitrate_index = p[2] >> 4;
    const unsigned rate_index = (p[2] >> 2) & 3;
    const unsigned padding = (p[2] >> 1) & 1;
    // Besides being reserved or invalid, bitrate index 15 and rate index 3 would read past the
    // tables below. Bitrate index 0 means "free format", whose frame length cannot be computed
    // from the header alone.
    if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 ||
        rate_index == 3) {
        return 0;
    }
    static constexpr unsigned short BITRATES[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // 1, I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // 1, II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // 1, III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // 2, I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // 2, II/III
    };
    static constexpr unsigned RATES[3] = {44100, 48000, 32000};
    const bool v1 = version == 3;
    const unsigned table = v1 ? 3 - layer : (layer == 3 ? 3 : 4);
    const unsigned bitrate = BITRATES[table][bitrate_index] * 1000u;
    // MPEG 2 halves the MPEG 1 rates and 2.5 quarters them: 44100 becomes 22050 or 11025.
    const unsigned rate = RATES[rate_index] >> (v1 ? 0 : version == 2 ? 1 : 2);
    // Bitrate and padding are left out on purpose, as both may change between frames of one
    // stream.
    version_layer_rate = (version << 4) | (layer << 2) | rate_index;
    if (layer == 3) {
        return (12 * bitrate / rate + padding) * 4;
    }
    // The factor is the samples per frame divided by 8: 1152 / 8 = 144, or 576 / 8 = 72 for Layer
    // III below MPEG 1. At 128 kbit/s and 44100 Hz, 144 * 128000 / 44100 truncates to 417 bytes,
    // or 418 with padding.
    const unsigned factor = (layer == 1 && !v1) ? 72 : 144;
    return factor * bitrate / rate + padding;
}

// The sync bits alone turn up easily in other data, so one valid header is not enough: the frame
// length computed from it must lead to a second header with the same version, layer and sample
// rate. Headerless samples that begin with an accidental sync pattern are mostly ruled out this
// way.
bool looks_like_mpeg(const unsigned char* head, std::size_t n) {
    if (n < 4) {
        return false;
    }
    unsigned first = 0;
    const std::size_t length = mpeg_frame_length(head, first);
    if (length == 0) {
        return false;
    }
    // The second header would not fit into the bytes at hand. A 417-byte frame in a 300-byte file
    // is accepted as cut short, but in a file of 419 bytes it is refused, since two stray bytes
    // follow the frame.
    if (length + 4 > n) {
        return n < SNIFF_BYTES && length >= n;  // a file of one (maybe cut) frame
    }
    unsigned second = 0;
    return mpeg_frame_length(head + length, second) != 0 && second == first;
}

// ------------------------------------------------------------- sample values

// Rounds half away from zero and saturates to [lo, hi]; NaN gives 0.
std::int64_t round_saturate(double v, double lo, double hi) {
    // NaN is the one value unequal to itself. It has to leave here, as the comparisons below would
    // otherwise turn it into one of the limits.
    if (v != v) {
        return 0;
    }
    // The final cast drops the fraction, so half a unit is added away from zero first: 2.5 becomes
    // 3.0 and gives 3, -2.5 becomes -3.0 and gives -3. Clamping comes before the cast because
    // converting a double outside the integer's range is undefined; infinities end at the limits
    // too.
    double r = v + std::copysign(0.5, v);
    r = r < hi ? r : hi;
    r = r > lo ? r : lo;
    return static_cast<std::int64_t>(r);
}

// How samples are stored, which decides the path through libsndfile: integer PCM is exchanged as
// integers to stay exact, floating and codec data as doubles. Only the codec kind gets clipping
// switched on in set_up.
enum class value_kind { int8, int16, int24, int32, floating, codec };

// Looks at the encoding bits alone, so it works equally for a container format and for the
// SF_FORMAT_RAW formats that stream_sink makes up.
value_kind kind_of(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return value_kind::int8;
        case SF_FORMAT_PCM_16:
            return value_kind::int16;
        case SF_FORMAT_PCM_24:
            return value_kind::int24;
        case SF_FORMAT_PCM_32:
            return value_kind::int32;
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
            return value_kind::floating;
        default:
            return value_kind::codec;
    }
}

bool is_integer_pcm(value_kind k) {
    return k == value_kind::int8 || k == value_kind::int16 || k == value_kind::int24 ||
           k == value_kind::int32;
}

// 16-bit-scale values to the 32-bit integers libsndfile takes for an integer
// encoding (the sample in the top bits).
std::int32_t to_int32(double v, value_kind k) {
    // Rounding takes place at the width of the target encoding, so the bits below the sample are
    // zero and libsndfile has nothing left to round. For int8, the value 1000 becomes 1000 / 256 =
    // 3.90625, rounds to 4 and is stored as 4 << 24. The shifts are done on unsigned values so
    // that negative samples shift by plain modular arithmetic: -1 becomes 0xFF000000.
    switch (k) {
        case value_kind::int8:
            return static_cast<std::int32_t>(
                static_cast<std::uint32_t>(round_saturate(v / 256.0, -128.0, 127.0)) << 24);
        case value_kind::int16:
            return static_cast<std::int32_t>(
                static_cast<std::uint32_t>(round_saturate(v, -32768.0, 32767.0)) << 16);
        // A 16-bit-scale value can carry a fraction that 24 bits still hold: 1.5 * 256 = 384, and
        // 384 << 8 is 98304, the same as 1.5 * 65536.
        case value_kind::int24:
            return static_cast<std::int32_t>(
                static_cast<std::uint32_t>(round_saturate(v * 256.0, -8388608.0, 8388607.0)) << 8);
        default:
            return static_cast<std::int32_t>(
                round_saturate(v * 65536.0, -2147483648.0, 2147483647.0));
    }
}

// write may take fewer bytes than offered, above all on pipes, so the rest is offered again until
// nothing is left. On false, an unknown part of the data may already be out and errno holds the
// cause when write itself failed.
bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        // A result of zero counts as failure too; retrying it could loop forever.
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------------- formats

container sniff(const unsigned char* head, std::size_t n) {
    // Fixed signatures go before the MPEG test, which is a guess from frame structure and needs
    // more bytes. A result of none means the caller has no known header and may treat the data as
    // headerless.
    for (const signature& s : SIGNATURES) {
        if (matches(s, head, n)) {
            return s.kind;
        }
    }
    return looks_like_mpeg(head, n) ? container::mp3 : container::none;
}

const char* container_name(container c) {
    switch (c) {
        case container::wav:
            return "WAV";
        case container::rf64:
            return "RF64";
        case container::w64:
            return "W64";
        case container::aiff:
            return "AIFF";
        case container::caf:
            return "CAF";
        case container::au:
            return "AU";
        case container::flac:
            return "FLAC";
        case container::ogg:
            return "Ogg";
        case container::mp3:
            return "MP3";
        case container::nist:
            return "NIST SPHERE";
        case container::none:
            break;
    }
    return "headerless";
}

const char* encoding_name(int format) {
    // Must be tested before the switch: 0 has no encoding bits and would come out as OTHER.
    if (format == 0) {
        return "PCM_16";  // headerless
    }
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
            return "PCM_S8";
        case SF_FORMAT_PCM_16:
            return "PCM_16";
        case SF_FORMAT_PCM_24:
            return "PCM_24";
        case SF_FORMAT_PCM_32:
            return "PCM_32";
        case SF_FORMAT_PCM_U8:
            return "PCM_U8";
        case SF_FORMAT_FLOAT:
            return "FLOAT";
        case SF_FORMAT_DOUBLE:
            return "DOUBLE";
        case SF_FORMAT_ULAW:
            return "ULAW";
        case SF_FORMAT_ALAW:
            return "ALAW";
        case SF_FORMAT_IMA_ADPCM:
            return "IMA_ADPCM";
        case SF_FORMAT_MS_ADPCM:
            return "MS_ADPCM";
        case SF_FORMAT_GSM610:
            return "GSM610";
        case SF_FORMAT_VORBIS:
            return "VORBIS";
        case SF_FORMAT_OPUS:
            return "OPUS";
        case SF_FORMAT_MPEG_LAYER_I:
            return "MPEG_LAYER_I";
        case SF_FORMAT_MPEG_LAYER_II:
            return "MPEG_LAYER_II";
        case SF_FORMAT_MPEG_LAYER_III:
            return "MPEG_LAYER_III";
        case SF_FORMAT_ALAC_16:
            return "ALAC_16";
        case SF_FORMAT_ALAC_20:
            return "ALAC_20";
        case SF_FORMAT_ALAC_24:
            return "ALAC_24";
        case SF_FORMAT_ALAC_32:
            return "ALAC_32";
        default:
            return "OTHER";
    }
}

// Tells which containers may be read from a stream that cannot seek. The ones not listed,
// headerless data included, give false; raw_source needs no container support and reads pipes by
// itself.
bool pipe_readable(container c) {
    switch (c) {
        case container::wav:
        case container::w64:
        case container::aiff:
        case container::au:
        case container::ogg:
        case container::mp3:
            return true;
        default:
            return false;
    }
}

namespace {

// Two orders matter here. raw_format takes the last entry, so "raw" must stay at the end.
// open_sndfile_sink takes the first entry with a matching major format, so entries that share one,
// such as "ogg" and "opus", must agree on whether a pipe is possible.
constexpr format_entry FORMATS[] = {
    {"wav", SF_FORMAT_WAV, SF_FORMAT_PCM_16, true},
    {"flac", SF_FORMAT_FLAC, SF_FORMAT_PCM_16, true},
    {"aiff", SF_FORMAT_AIFF, SF_FORMAT_PCM_16, false},
    {"aif", SF_FORMAT_AIFF, SF_FORMAT_PCM_16, false},
    {"w64", SF_FORMAT_W64, SF_FORMAT_PCM_16, false},
    {"rf64", SF_FORMAT_RF64, SF_FORMAT_PCM_16, false},
    {"caf", SF_FORMAT_CAF, SF_FORMAT_PCM_16, false},
    {"au", SF_FORMAT_AU, SF_FORMAT_PCM_16, true},
    {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS, true},
    {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS, true},
    {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, true},
    {"raw", 0, 0, true},
};

}  // namespace

// Compares without regard to ASCII case and independent of the locale. The pointer returned refers
// to the constant table, so it stays valid and must not be freed.
const format_entry* find_format(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const format_entry& f : FORMATS) {
        if (lower == f.name) {
            return &f;
        }
    }
    return nullptr;
}

const format_entry* format_of_name(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a directory: "takes.v2/voice" has no extension. A
    // name that ends in a dot has none either.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot + 1 == name.size()) {
        return nullptr;
    }
    const format_entry* f = find_format(std::string_view(name).substr(dot + 1));
    // The "raw" entry has major format 0 and is filtered out, so "voice.raw" gives nullptr;
    // headerless output has to be chosen by some other way than the file name.
    return (f != nullptr && f->major != 0) ? f : nullptr;
}

const format_entry& raw_format() {
    return FORMATS[std::size(FORMATS) - 1];
}

std::string describe(const audio_info& info, bool with_length) {
    std::string text;
    if (info.format == 0) {
        text = "headerless, Signed 16 bit PCM";
    } else {
        // libsndfile looks up the name of whatever format is put into the structure, and needs no
        // open file for it. Container and encoding are separate queries, so each can fall back to
        // its own "unknown" text.
        SF_FORMAT_INFO major{};
        major.format = info.format & SF_FORMAT_TYPEMASK;
        text = sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name
                   ? major.name
                   : "unknown";
        SF_FORMAT_INFO sub{};
        sub.format = info.format & SF_FORMAT_SUBMASK;
        text += ", ";
        text += sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name
                    ? sub.name
                    : "unknown encoding";
    }
    char rest[128];
    std::snprintf(rest, sizeof rest, ", %u Hz, %u channel%s", info.rate, info.channels,
                  info.channels == 1 ? "" : "s");
    text += rest;
    if (!with_length) {
        return text;
    }
    // The test for a zero rate protects the division. 66150 frames at 44100 Hz give "1.500 s".
    if (info.length_known && info.rate > 0) {
        std::snprintf(rest, sizeof rest, ", %.3f s",
                      static_cast<double>(info.frames) / static_cast<double>(info.rate));
        text += rest;
    } else {
        text += ", length unknown";
    }
    return text;
}

// Builds a list of encodings from most to least wanted and returns the first that libsndfile
// accepts with the input's rate and channel count. The input's own encoding leads, so that a
// conversion between containers keeps the sample format where it can.
int output_format(const format_entry& entry, const audio_info& input) {
    if (entry.major == 0) {
        return 0;
    }
    int major = entry.major;
    // Plain WAV has no field for speaker positions, so more than two channels move to the
    // extensible variant. An input that already is extensible stays so, even with one or two
    // channels.
    if (major == SF_FORMAT_WAV &&
        (input.channels > 2 || (input.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX)) {
        major = SF_FORMAT_WAVEX;
    }
    const int in_sub = input.format == 0 ? SF_FORMAT_PCM_16 : (input.format & SF_FORMAT_SUBMASK);
    std::vector<int> candidates = {in_sub};
    // Containers differ in the signedness of 8-bit samples. An unsigned 8-bit WAV going to FLAC
    // fails with PCM_U8 and succeeds with PCM_S8, instead of growing to 16 bits.
    if (in_sub == SF_FORMAT_PCM_U8) {
        candidates.push_back(SF_FORMAT_PCM_S8);
    } else if (in_sub == SF_FORMAT_PCM_S8) {
        candidates.push_back(SF_FORMAT_PCM_U8);
    }
    // A lossy container keeps its own codec rather than the input's.
    if (major != SF_FORMAT_OGG && major != SF_FORMAT_MPEG) {
        candidates.push_back(SF_FORMAT_PCM_16);
    }
    candidates.push_back(entry.fallback);
    for (int sub : candidates) {
        if (major == SF_FORMAT_OGG && sub != entry.fallback) {
            continue;  // .ogg is Vorbis and .opus Opus, whatever the input's codec
        }
        SF_INFO probe{};
        probe.samplerate = static_cast<int>(input.rate);
        probe.channels = static_cast<int>(input.channels);
        probe.format = major | sub;
        if (sf_format_check(&probe)) {
            return major | sub;
        }
    }
    // Reached when no candidate passed, for instance because of the channel count. The result is
    // then not writable, which check_writable finds out.
    return major | entry.fallback;
}

namespace {

// A file in memory for trial opens: takes writes, remembers the length.
struct memory_file {
    // Just the two numbers are kept, no data; a trial open needs consistent positions and lengths
    // but does not read anything back.
    sf_count_t length = 0;
    sf_count_t position = 0;
};

SF_VIRTUAL_IO memory_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* u) { return static_cast<memory_file*>(u)->length; };
    io.seek = [](sf_count_t offset, int whence, void* u) {
        auto* m = static_cast<memory_file*>(u);
        // The offset is relative to the start, the current position or the end; a result before
        // the start is clamped to 0. Seeking does not change the length.
        const sf_count_t base = whence == SEEK_SET   ? 0
                                : whence == SEEK_CUR ? m->position
                                                     : m->length;
        m->position = std::max<sf_count_t>(0, base + offset);
        return m->position;
    };
    io.read = [](void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io.write = [](const void*, sf_count_t count, void* u) {
        auto* m = static_cast<memory_file*>(u);
        m->position += count;
        // Overwriting does not grow the file: 44 bytes written at 0 and then rewritten at 0 leave
        // the length at 44.
        m->length = std::max(m->length, m->position);
        return count;
    };
    io.tell = [](void* u) { return static_cast<memory_file*>(u)->position; };
    return io;
}

}  // namespace

// Tests a format in two stages: first libsndfile's check of the combination, then a real open for
// writing against a memory_file. The second stage also runs the encoder's own set-up, which can
// refuse things the first one lets through, and no file on disk is touched. Headerless output
// needs neither.
std::string check_writable(int format, unsigned rate, unsigned channels) {
    if (format == 0) {
        return "";
    }
    // SF_INFO holds both as int, so larger values would turn negative in the casts below.
    if (rate > INT_MAX || channels > INT_MAX) {
        return "rate or channel count out of range";
    }
    SF_INFO probe{};
    probe.samplerate = static_cast<int>(rate);
    probe.channels = static_cast<int>(channels);
    probe.format = format;
    if (!sf_format_check(&probe)) {
        return "the format does not hold this encoding, rate or channel count";
    }
    memory_file file;
    SF_VIRTUAL_IO io = memory_io();
    // The file structure must outlive the handle, since sf_close can still call back into it to
    // finish the header.
    SNDFILE* sf = sf_open_virtual(&io, SFM_WRITE, &probe, &file);
    if (sf == nullptr) {
        return sf_strerror(nullptr);
    }
    sf_close(sf);
    return "";
}

std::string library_version() {
    char text[128] = {};
    sf_command(nullptr, SFC_GET_LIB_VERSION, text, sizeof text);
    return text;
}

// --------------------------------------------------------------------- input

input_file::~input_file() {
    if (file != nullptr) {
        std::fclose(file);
    }
}

// On any failure the FILE stays in the input_file, whose destructor closes it. On success the
// stream stands at the first byte, except on a pipe, where the bytes already consumed are in
// prefix and must be used first.
open_status open_input(const std::string& name, input_file& in) {
    in.name = name;
    in.is_stdin = name == "-";
    if (in.is_stdin) {
        // Works on a duplicate, so that closing the input later leaves the process's own
        // descriptor 0 open.
        const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        in.file = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
        if (in.file == nullptr && fd >= 0) {
            ::close(fd);
        }
    } else {
        in.file = std::fopen(name.c_str(), "rb");
    }
    // The directory test is needed because opening a directory for reading can succeed, with reads
    // failing later.
    if (in.file == nullptr || ::fstat(::fileno(in.file), &in.info) != 0 ||
        S_ISDIR(in.info.st_mode)) {
        return open_status::cannot_open;
    }
    const bool stream_like = S_ISFIFO(in.info.st_mode) || S_ISSOCK(in.info.st_mode);
    if (!(in.is_stdin && stream_like)) {
        // Measured as the headerless path always has been.
        long size = -1;
        // Seeks to the end to learn the size and back to the start for reading. A named file that
        // cannot do this is an error; standard input just stays marked as not seekable and goes on
        // as a stream.
        if (std::fseek(in.file, 0L, SEEK_END) != 0 || (size = std::ftell(in.file)) == -1L ||
            std::fseek(in.file, 0L, SEEK_SET) != 0) {
            if (!in.is_stdin) {
                return open_status::cannot_measure;
            }
        } else {
            in.seekable = true;
            in.size = size;
        }
    }
    unsigned char head[SNIFF_BYTES];
    std::size_t n = 0;
    const int fd = ::fileno(in.file);
    if (in.seekable && S_ISREG(in.info.st_mode)) {
        while (n < SNIFF_BYTES) {
            // pread leaves the file position alone, so readers still begin at byte 0. The loop is
            // there because one call may return fewer bytes than asked for.
            const ssize_t r = ::pread(fd, head + n, SNIFF_BYTES - n, static_cast<off_t>(n));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                break;  // a read error shows again, and is reported, when reading
            }
            n += static_cast<std::size_t>(r);
        }
    } else if (!in.seekable) {
        // Standard input is a pipe: what is read to sniff is kept and read again.
        while (n < SNIFF_BYTES) {
            // Reads from the descriptor and not through the FILE, whose buffer must stay empty so
            // that a later fread continues right after the prefix. A pipe delivers in pieces, so
            // this waits until 4096 bytes have come or the writer has closed its end.
            const ssize_t r = ::read(fd, head + n, SNIFF_BYTES - n);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r < 0) {
                return open_status::cannot_read;
            }
            if (r == 0) {
                break;
            }
            n += static_cast<std::size_t>(r);
        }
        in.prefix.assign(reinterpret_cast<const char*>(head), n);
    }
    // A seekable input that is not a regular file, such as a disk device, reaches this with n
    // still 0 and therefore counts as having no container.
    in.kind = sniff(head, n);
    return open_status::ok;
}

namespace {

// ------------------------------------------------------------ headerless input

class raw_source final : public source {
public:
    // Takes over the FILE and closes it at the end. From the input_file it needs just the size and
    // the seekable flag, which survive the move of file and prefix.
    raw_source(std::FILE* f, std::string prefix, unsigned rate, const input_file& in)
        : file_(f), prefix_(std::move(prefix)) {
        // Larger stream buffers than the default: fewer system calls per block.
        std::setvbuf(file_, stream_buffer_, _IOFBF, sizeof stream_buffer_);
        info_.format = 0;
        info_.rate = rate;
        info_.channels = 1;
        info_.length_known = in.seekable;
        // Two bytes per sample and one channel; an odd last byte is not counted, so 7 bytes give 3
        // frames.
        info_.frames = in.seekable && in.size > 0 ? static_cast<std::uint64_t>(in.size) / 2 : 0;
    }
    // The stream uses stream_buffer_, a member, so the file has to be closed before the members
    // are destroyed.
    ~raw_source() override { std::fclose(file_); }

    // Fills buffer_ as raw bytes, turns them into native samples in place and then converts those
    // to doubles. Fewer frames than asked for mean the end of the input, 0 included; -1 means a
    // read error, and samples read in the same call are then dropped.
    std::int64_t read(double* out, std::size_t frames) override {
        buffer_.resize(frames);
        auto* bytes = reinterpret_cast<unsigned char*>(buffer_.data());
        std::size_t got = 0;
        const std::size_t wanted = frames * 2;
        // Bytes kept from sniffing come first.
        if (prefix_used_ < prefix_.size()) {
            // One call may draw on both places: for 3000 frames, 6000 bytes are wanted, of which
            // 4096 come from a full prefix and 1904 from the stream.
            const std::size_t n = std::min(wanted, prefix_.size() - prefix_used_);
            std::memcpy(bytes, prefix_.data() + prefix_used_, n);
            prefix_used_ += n;
            got = n;
        }
        if (got < wanted) {
            got += std::fread(bytes + got, 1, wanted - got, file_);
            if (got < wanted && std::ferror(file_) != 0) {
                return -1;
            }
        }
        // A trailing odd byte forms no sample.
        const std::size_t samples = got / 2;
        if constexpr (std::endian::native != std::endian::little) {
            // Input is little-endian. Each step reads both bytes of a sample before overwriting
            // the same two bytes with the result, so no second buffer is needed.
            for (std::size_t i = 0; i < samples; ++i) {
                buffer_[i] = static_cast<std::int16_t>(
                    static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
            }
        }
        mnru::samples_to_values(kernel_, buffer_.data(), out, samples);
        return static_cast<std::int64_t>(samples);
    }

private:
    std::FILE* file_;
    std::string prefix_;
    std::size_t prefix_used_ = 0;
    std::vector<std::int16_t> buffer_;  // the bytes read, then their samples
    char stream_buffer_[1 << 16];
    const mnru::kernel kernel_ = mnru::best_kernel();  // of the sample conversion
};

// ----------------------------------------------------- libsndfile input, pipes

// Feeds the bytes sniffed from a pipe, then the rest of the pipe, into a
// socket that libsndfile reads as a pipe of its own.
class pipe_feed {
public:
    // Creates a socket pair for the data and a pipe for waking the thread. After success this
    // object owns the socket's read end and the wake pipe's write end; the thread owns the other
    // two and closes them when pump returns. The descriptor passed as from stays the caller's and
    // must remain open until stop() has returned.
    bool start(int from, std::string prefix) {
        int sv[2];
        int wake[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            return false;
        }
        if (::pipe2(wake, O_CLOEXEC) != 0) {
            ::close(sv[0]);
            ::close(sv[1]);
            return false;
        }
        read_end_ = sv[0];
        wake_ = wake[1];
        const int write_end = sv[1];
        const int wake_read = wake[0];
        thread_ = std::thread([this, from, write_end, wake_read, prefix = std::move(prefix)] {
            // Closing the write end afterwards is what shows libsndfile the end of the data. It
            // happens on every return from pump, after an error too, so the reader does not wait
            // forever.
            pump(from, write_end, wake_read, prefix);
            ::close(write_end);
            ::close(wake_read);
        });
        return true;
    }
    // Remains owned by this object; stop() closes it.
    int fd() const { return read_end_; }
    // Whether reading the pipe failed; known once libsndfile has seen the end.
    bool failed() const { return failed_; }
    // May be called more than once, since each step checks whether it still has something to do.
    // The thread is joined before the read end is closed, and the wake-up must come first, because
    // the thread may be waiting on an idle pipe or a full socket.
    void stop() {
        // Closing the wake pipe's write end wakes the thread (its poll sees
        // the hang-up), without a write that could raise SIGPIPE.
        if (wake_ >= 0) {
            ::close(wake_);
            wake_ = -1;
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        if (read_end_ >= 0) {
            ::close(read_end_);
            read_end_ = -1;
        }
    }
    ~pipe_feed() { stop(); }

private:
    void pump(int from, int to, int wake, const std::string& prefix) {
        if (!send_all(to, prefix.data(), prefix.size(), wake)) {
            return;
        }
        char buffer[1 << 16];
        for (;;) {
            // Waits for data and for the wake-up together. A plain read would block in a silent
            // pipe, and stop() could then not finish its join.
            pollfd fds[2] = {{from, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failed_ = true;
                return;
            }
            // The wake pipe is looked at first, so a stop request wins even when there is more
            // data.
            if (fds[1].revents != 0) {
                return;
            }
            const ssize_t r = ::read(from, buffer, sizeof buffer);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r < 0) {
                failed_ = true;
                return;
            }
            // A read of 0 is the regular end. A failed send usually means that the reader has gone
            // or stop() was called, so it does not count as a failure to read the pipe.
            if (r == 0 || !send_all(to, buffer, static_cast<std::size_t>(r), wake)) {
                return;
            }
        }
    }
    // Sends everything or returns false, waiting in poll rather than in send so that the wake-up
    // is noticed while the socket is full.
    static bool send_all(int to, const char* p, std::size_t n, int wake) {
        while (n > 0) {
            pollfd fds[2] = {{to, POLLOUT, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            if (fds[1].revents != 0) {
                return false;
            }
            // MSG_NOSIGNAL turns a closed reader into an error instead of a SIGPIPE, and
            // MSG_DONTWAIT keeps send from blocking when the socket takes less than n bytes.
            const ssize_t w = ::send(to, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            if (w <= 0) {
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    std::thread thread_;
    int read_end_ = -1;
    int wake_ = -1;
    // That order makes the flag reliable: a reader that has seen the end of the socket also sees
    // the final value.
    std::atomic<bool> failed_{false};  // set before the socket is closed
};

// Reads any container libsndfile knows, from the file itself or, for a pipe, from the socket of a
// pipe_feed. Callers get the same 16-bit scale for every encoding.
class sndfile_source final : public source {
public:
    // The order counts: libsndfile lets go of its descriptor first, then the feed's thread is
    // stopped, and only then is the FILE closed from which that thread was reading.
    ~sndfile_source() override {
        if (sf_ != nullptr) {
            sf_close(sf_);
        }
        feed_.stop();
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }

    bool open(input_file& in, std::string& reason) {
        // Ownership moves at once, so every failure below is cleaned up by the destructor, not by
        // the input_file.
        file_ = std::exchange(in.file, nullptr);
        const int fd = ::fileno(file_);
        int sf_fd = fd;
        if (!in.seekable) {
            if (!feed_.start(fd, std::move(in.prefix))) {
                reason = "can't set up reading from the pipe";
                return false;
            }
            sf_fd = feed_.fd();
        } else if (::lseek(fd, 0, SEEK_SET) != 0) {
            reason = std::strerror(errno);
            return false;
        }
        SF_INFO info{};
        // SF_FALSE leaves closing the descriptor to this class; otherwise it would be closed
        // twice.
        sf_ = sf_open_fd(sf_fd, SFM_READ, &info, SF_FALSE);
        if (sf_ == nullptr) {
            reason = sf_strerror(nullptr);
            return false;
        }
        if (info.samplerate <= 0 || info.channels <= 0) {
            reason = "no sample rate or no channels in the header";
            return false;
        }
        info_.format = info.format;
        info_.rate = static_cast<unsigned>(info.samplerate);
        info_.channels = static_cast<unsigned>(info.channels);
        // A pipe's header may claim any length, so for a pipe the number of frames is treated as
        // unknown.
        info_.length_known = in.seekable && info.frames >= 0;
        info_.frames = info_.length_known ? static_cast<std::uint64_t>(info.frames) : 0;
        for (int type = SF_STR_FIRST; type <= SF_STR_LAST; ++type) {
            if (const char* s = sf_get_string(sf_, type)) {
                info_.strings.emplace_back(type, s);
            }
        }
        // libsndfile fills one int per channel. The map is kept only when the file has one, so an
        // empty channel_map means that no layout is known.
        std::vector<int> map(info_.channels);
        if (sf_command(sf_, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                       static_cast<int>(map.size() * sizeof(int))) == SF_TRUE) {
            info_.channel_map = std::move(map);
        }
        integer_ = is_integer_pcm(kind_of(info.format));
        return true;
    }

    // Returns the frames read, fewer than asked for at the end, or -1 on an error. out must have
    // room for frames times channels values, as channels are interleaved.
    std::int64_t read(double* out, std::size_t frames) override {
        const std::size_t values = frames * info_.channels;
        sf_count_t got = 0;
        if (integer_) {
            // Integers keep PCM exact at every width: the 16-bit sample 1000 arrives as 1000 << 16
            // and gives 1000.0, and the 24-bit sample 1 arrives as 256 and gives 0.00390625.
            ints_.resize(values);
            got = sf_readf_int(sf_, ints_.data(), static_cast<sf_count_t>(frames));
            for (std::size_t i = 0; i < static_cast<std::size_t>(got) * info_.channels; ++i) {
                out[i] = ints_[i] / 65536.0;  // exact: the sample sits in the top bits
            }
        } else {
            got = sf_readf_double(sf_, out, static_cast<sf_count_t>(frames));
            for (std::size_t i = 0; i < static_cast<std::size_t>(got) * info_.channels; ++i) {
                // libsndfile delivers doubles with full scale at 1.0, so 0.5 becomes 16384.
                out[i] *= 32768.0;
            }
        }
        // A short read alone is the normal end of the file. When the pipe itself failed,
        // libsndfile just sees its socket end, so the feed has to be asked as well.
        if (got < static_cast<sf_count_t>(frames) &&
            (sf_error(sf_) != SF_ERR_NO_ERROR || feed_.failed())) {
            return -1;
        }
        return got;
    }

private:
    std::FILE* file_ = nullptr;
    SNDFILE* sf_ = nullptr;
    pipe_feed feed_;
    bool integer_ = false;
    std::vector<int> ints_;
};

}  // namespace

// The input_file gives up its FILE here, and the source closes it.
std::unique_ptr<source> open_raw_source(input_file& in, unsigned rate) {
    return std::make_unique<raw_source>(std::exchange(in.file, nullptr), std::move(in.prefix), rate,
                                        in);
}

// On failure the FILE is already closed along with the discarded source, so the same input_file
// cannot be tried again as headerless.
std::unique_ptr<source> open_sndfile_source(input_file& in, std::string& reason) {
    auto s = std::make_unique<sndfile_source>();
    if (!s->open(in, reason)) {
        return nullptr;
    }
    return s;
}

// -------------------------------------------------------------------- output

namespace {

// Device and inode together identify a file, so hard links and other spellings of a path are
// recognised, which comparing names would miss.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class raw_sink final : public sink {
public:
    // The buffer is a member, so file_ must be closed before the object goes, as close() and the
    // destructor both do.
    explicit raw_sink(std::FILE* f) : file_(f) {
        std::setvbuf(file_, stream_buffer_, _IOFBF, sizeof stream_buffer_);
    }
    ~raw_sink() override {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    bool write(const double* in, std::size_t frames) override {
        if (frames == 0) {
            return true;
        }
        // The vector is resized to exactly this block, which the byte swap below relies on: it
        // walks over the whole vector.
        samples_.resize(frames);
        mnru::values_to_samples(kernel_, in, samples_.data(), frames);
        if constexpr (std::endian::native != std::endian::little) {
            for (std::int16_t& v : samples_) {
                const auto u = static_cast<std::uint16_t>(v);
                v = static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
            }
        }
        return std::fwrite(samples_.data(), 2, frames, file_) == frames;
    }
    // Flushes and closes even if the first step fails, and reports both, since buffered data may
    // meet a full disk only here. The sink takes no writes afterwards.
    bool close() override {
        const bool flushed = std::fflush(file_) == 0;
        const bool closed = std::fclose(std::exchange(file_, nullptr)) == 0;
        return flushed && closed;
    }

private:
    std::FILE* file_;
    std::vector<std::int16_t> samples_;  // little-endian
    char stream_buffer_[1 << 16];
    const mnru::kernel kernel_ = mnru::best_kernel();  // of the sample conversion
};

// Writes every frame in the output encoding through libsndfile, in batches.
class batch_writer {
public:
    // The format must be the one the SNDFILE was opened with, or values would be rounded to the
    // wrong width. stream_sink passes its substituted format for this reason.
    batch_writer(int format, unsigned channels) : kind_(kind_of(format)), channels_(channels) {}

    bool add(SNDFILE* sf, const double* in, std::size_t frames) {
        const std::size_t values = frames * channels_;
        pending_.insert(pending_.end(), in, in + values);
        // The limit counts values, not frames: 8192 frames of stereo are 16384 values. A block is
        // appended whole, so a batch can be larger than the limit. True says that the data was
        // accepted, not that it has been written.
        return pending_.size() >= SINK_BATCH * channels_ ? flush(sf) : true;
    }

    // Converts and writes all pending values; with none pending it writes zero frames and
    // succeeds. The batch is dropped even after a failed write, so a retry would not repeat it.
    bool flush(SNDFILE* sf) {
        const std::size_t values = pending_.size();
        const auto frames = static_cast<sf_count_t>(values / channels_);
        sf_count_t written = 0;
        // 16-bit output shares the conversion kernel with raw_sink; the other integer widths go
        // value by value through to_int32.
        if (kind_ == value_kind::int16) {
            shorts_.resize(values);
            mnru::values_to_samples(kernel_, pending_.data(), shorts_.data(), values);
            written = sf_writef_short(sf, shorts_.data(), frames);
        } else if (is_integer_pcm(kind_)) {
            ints_.resize(values);
            for (std::size_t i = 0; i < values; ++i) {
                ints_[i] = to_int32(pending_[i], kind_);
            }
            written = sf_writef_int(sf, ints_.data(), frames);
        } else {
            // Back to libsndfile's full scale of 1.0. This changes pending_ in place, which is
            // fine because it is emptied right after.
            for (double& v : pending_) {
                v /= 32768.0;
            }
            written = sf_writef_double(sf, pending_.data(), frames);
        }
        pending_.clear();
        return written == frames;
    }

private:
    value_kind kind_;
    unsigned channels_;
    std::vector<double> pending_;
    std::vector<short> shorts_;
    std::vector<int> ints_;
    const mnru::kernel kernel_ = mnru::best_kernel();  // of the 16-bit conversion
};

// Strings and channel map belong in the header, so this must run after the open and before the
// first frame is written. The results are ignored: a container that cannot hold a string or a map
// still gets its audio.
void set_up(SNDFILE* sf, const audio_info& info) {
    // Codecs are clipped at full scale (they would wrap); floats stay as they are.
    const value_kind kind = kind_of(info.format);
    sf_command(sf, SFC_SET_CLIPPING, nullptr, kind == value_kind::codec ? SF_TRUE : SF_FALSE);
    for (const auto& [type, text] : info.strings) {
        sf_set_string(sf, type, text.c_str());
    }
    if (!info.channel_map.empty()) {
        // A copy, because sf_command takes a pointer to data that is not const.
        std::vector<int> map = info.channel_map;
        sf_command(sf, SFC_SET_CHANNEL_MAP_INFO, map.data(),
                   static_cast<int>(map.size() * sizeof(int)));
    }
}

SF_INFO sf_info_of(const audio_info& info) {
    SF_INFO s{};
    s.samplerate = static_cast<int>(info.rate);
    s.channels = static_cast<int>(info.channels);
    s.format = info.format;
    return s;
}

// A regular file: written under a temporary name beside the output, renamed
// over it when complete; any failure removes the temporary file.
class file_sink final : public sink {
public:
    ~file_sink() override { abandon(); }

    // Creates the temporary file and starts the encoder on it; existing is the stat data of the
    // file to be replaced, or null if there is none. The target itself is not touched before
    // close().
    bool open(const std::string& target, const struct stat* existing, const audio_info& info,
              std::string& reason) {
        target_ = target;
        const std::size_t slash = target.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
        // The temporary name sits in the target's own directory, because rename cannot move a file
        // to another file system. "out/a.wav" gives something like "out/.a.wav.0123abcd.part".
        const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        std::random_device entropy;
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            char tag[32];
            std::snprintf(tag, sizeof tag, ".%08x", static_cast<unsigned>(entropy()));
            temp_ = (slash == std::string::npos ? "" : dir) + "." + base + tag + ".part";
            // Created like any new file (the umask applies), never over another.
            fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            // Only a taken name is worth another attempt. The name is cleared before leaving
            // because nothing was created under it, and abandon() would otherwise remove a file
            // that is not ours.
            if (fd_ < 0 && errno != EEXIST) {
                reason = std::strerror(errno);
                temp_.clear();
                return false;
            }
        }
        if (fd_ < 0) {
            temp_.clear();
            reason = "no free temporary name";
            return false;
        }
        if (existing != nullptr) {
            // The new file takes the old one's permissions.
            (void)::fchmod(fd_, existing->st_mode & 07777);
        }
        SF_INFO s = sf_info_of(info);
        // libsndfile does not own the descriptor: close() still needs it for fsync after the
        // handle is gone.
        sf_ = sf_open_fd(fd_, SFM_WRITE, &s, SF_FALSE);
        if (sf_ == nullptr) {
            reason = sf_strerror(nullptr);
            return false;
        }
        set_up(sf_, info);
        writer_.emplace(info.format, info.channels);
        return true;
    }

    bool write(const double* in, std::size_t frames) override {
        return writer_->add(sf_, in, frames);
    }

    // The order makes the replacement all or nothing: pending frames, then the final header
    // through sf_close, then fsync to get the data to disk, and the rename last. Once a step has
    // failed, fsync and rename are skipped, while both closes still run; abandon() then removes
    // the temporary file and the old target remains.
    bool close() override {
        bool ok = writer_->flush(sf_);
        ok = sf_close(std::exchange(sf_, nullptr)) == 0 && ok;
        ok = ok && ::fsync(fd_) == 0;
        ok = ::close(std::exchange(fd_, -1)) == 0 && ok;
        ok = ok && ::rename(temp_.c_str(), target_.c_str()) == 0;
        // After the rename the file carries its final name, and an empty temp_ tells abandon()
        // that there is nothing to remove.
        if (ok) {
            temp_.clear();
        }
        abandon();
        return ok;
    }

private:
    // Can be called in any state and repeatedly, since every member is reset once it is released.
    // The encoder is closed before its descriptor because sf_close may still write.
    void abandon() {
        if (sf_ != nullptr) {
            sf_close(std::exchange(sf_, nullptr));
        }
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
        }
    }

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    SNDFILE* sf_ = nullptr;
    std::optional<batch_writer> writer_;
};

// Standard output, a pipe or a device, written in place.
class stream_sink final : public sink {
public:
    ~stream_sink() override {
        // libsndfile first, since it may write its last bytes through fd_, for FLAC on a pipe by
        // way of the callbacks below.
        if (sf_ != nullptr) {
            sf_close(sf_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // fd is owned from here on.
    bool open(int fd, bool is_pipe, const audio_info& info, std::string& reason) {
        // Stored before anything can fail, so the destructor closes it on every error path.
        fd_ = fd;
        audio_info actual = info;
        SF_INFO s = sf_info_of(info);
        const int major = info.format & SF_FORMAT_TYPEMASK;
        if (is_pipe && (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX)) {
            // libsndfile does not write WAV to a pipe: the header is written
            // here, with sizes that say "unknown", then the samples as raw data.
            int sub = info.format & SF_FORMAT_SUBMASK;
            // An encoding that the header written here does not cover is replaced by 16-bit PCM.
            // Signed 8-bit is among these.
            if (sub != SF_FORMAT_PCM_U8 && sub != SF_FORMAT_PCM_16 && sub != SF_FORMAT_PCM_24 &&
                sub != SF_FORMAT_PCM_32 && sub != SF_FORMAT_FLOAT && sub != SF_FORMAT_DOUBLE) {
                sub = SF_FORMAT_PCM_16;
            }
            const std::string header = wav_stream_header(sub, info);
            if (!write_all(fd_, header.data(), header.size())) {
                reason = std::strerror(errno);
                return false;
            }
            // From here on libsndfile knows only raw little-endian samples, so it adds no header
            // of its own. actual carries the substituted format to set_up and the writer, without
            // strings and channel map, for which raw data has no place.
            s.format = SF_FORMAT_RAW | sub | SF_ENDIAN_LITTLE;
            actual.format = s.format;
            actual.strings.clear();
            actual.channel_map.clear();
            sf_ = sf_open_fd(fd_, SFM_WRITE, &s, SF_FALSE);
        } else if (is_pipe && major == SF_FORMAT_FLAC) {
            // libsndfile's FLAC encoder rewrites its stream header at the end,
            // which a pipe cannot take: the rewrite is dropped and the header
            // keeps "length unknown", as FLAC allows.
            io_ = append_io();
            // The object itself is the callbacks' user data, so it must stay at its address for as
            // long as sf_ is open.
            sf_ = sf_open_virtual(&io_, SFM_WRITE, &s, this);
        } else {
            sf_ = sf_open_fd(fd_, SFM_WRITE, &s, SF_FALSE);
        }
        if (sf_ == nullptr) {
            reason = sf_strerror(nullptr);
            return false;
        }
        set_up(sf_, actual);
        writer_.emplace(actual.format, info.channels);
        return true;
    }

    bool write(const double* in, std::size_t frames) override {
        // write_failed_ is checked as well, because an error inside the callbacks may not show in
        // the number of frames libsndfile reports.
        return writer_->add(sf_, in, frames) && !write_failed_;
    }

    bool close() override {
        bool ok = writer_->flush(sf_);
        // write_failed_ is read after sf_close has run, which may call the write callback once
        // more.
        ok = sf_close(std::exchange(sf_, nullptr)) == 0 && ok && !write_failed_;
        ok = ::close(std::exchange(fd_, -1)) == 0 && ok;
        return ok;
    }

private:
    static std::string wav_stream_header(int sub, const audio_info& info) {
        const bool floating = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
        const unsigned bits = sub == SF_FORMAT_PCM_U8   ? 8
                              : sub == SF_FORMAT_PCM_16 ? 16
                              : sub == SF_FORMAT_PCM_24 ? 24
                              : sub == SF_FORMAT_DOUBLE ? 64
                                                        : 32;
        // The extended form is used when a speaker mask is needed, for more than two channels, or
        // when integer samples are wider than 16 bits. Stereo float stays in the short form.
        const bool extensible = info.channels > 2 || (bits > 16 && !floating);
        std::string h;
        // Writes the low byte first, so the header is little-endian on any machine.
        auto u16 = [&h](unsigned v) {
            h.push_back(static_cast<char>(v & 0xFF));
            h.push_back(static_cast<char>((v >> 8) & 0xFF));
        };
        auto u32 = [&](std::uint32_t v) {
            u16(v & 0xFFFF);
            u16(v >> 16);
        };
        // Bytes per frame: 2 channels of 16 bits give 4, so at 44100 Hz the byte rate below is
        // 176400.
        const unsigned block = info.channels * bits / 8;
        h += "RIFF";
        u32(0xFFFFFFFF);
        h += "WAVEfmt ";
        // The size of the fmt chunk has to agree with what follows: 16 bytes in the short form,
        // and 24 more in the block below for the extended one. The whole header is 44 or 68 bytes.
        u32(extensible ? 40 : 16);
        u16(extensible ? 0xFFFE : floating ? 3 : 1);
        u16(info.channels);
        u32(info.rate);
        u32(info.rate * block);
        u16(block);
        u16(bits);
        if (extensible) {
            u16(22);
            u16(bits);
            u32(channel_mask(info));
            u16(floating ? 3 : 1);  // the subformat GUID, KSDATAFORMAT_SUBTYPE_PCM or _IEEE_FLOAT
            // The length is passed explicitly because the bytes contain zeros, at which a plain
            // string literal would end.
            h += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
        }
        h += "data";
        u32(0xFFFFFFFF);
        return h;
    }

    // Turns the channel map into one bit per speaker. Without a map, mono is taken as front centre
    // and stereo as left and right; for other counts 0 leaves the layout open.
    static std::uint32_t channel_mask(const audio_info& info) {
        if (info.channel_map.empty()) {
            return info.channels == 1 ? 0x4 : info.channels == 2 ? 0x3 : 0;
        }
        std::uint32_t mask = 0;
        for (int c : info.channel_map) {
            std::uint32_t bit = 0;
            switch (c) {
                case SF_CHANNEL_MAP_MONO:
                case SF_CHANNEL_MAP_CENTER:
                case SF_CHANNEL_MAP_FRONT_CENTER:
                    bit = 0x4;
                    break;
                case SF_CHANNEL_MAP_LEFT:
                case SF_CHANNEL_MAP_FRONT_LEFT:
                    bit = 0x1;
                    break;
                case SF_CHANNEL_MAP_RIGHT:
                case SF_CHANNEL_MAP_FRONT_RIGHT:
                    bit = 0x2;
                    break;
                case SF_CHANNEL_MAP_LFE:
                    bit = 0x8;
                    break;
                case SF_CHANNEL_MAP_REAR_LEFT:
                    bit = 0x10;
                    break;
                case SF_CHANNEL_MAP_REAR_RIGHT:
                    bit = 0x20;
                    break;
                case SF_CHANNEL_MAP_REAR_CENTER:
                    bit = 0x100;
                    break;
                case SF_CHANNEL_MAP_SIDE_LEFT:
                    bit = 0x200;
                    break;
                case SF_CHANNEL_MAP_SIDE_RIGHT:
                    bit = 0x400;
                    break;
                default:
                    return 0;  // not expressible: leave the layout unspecified
            }
            // The mask cannot express an order: readers assume the channels come by rising bit.
            // Left then right gives 0x1, then 0x3; right then left would have bit 0x1 below mask
            // 0x2 and gives 0.
            if ((mask & bit) != 0 || bit < mask) {
                return 0;  // repeated or out of the mask's order
            }
            mask |= bit;
        }
        return mask;
    }

    // Virtual I/O that appends to the pipe and drops writes behind its end.
    static SF_VIRTUAL_IO append_io() {
        SF_VIRTUAL_IO io{};
        io.get_filelen = [](void* u) { return static_cast<stream_sink*>(u)->end_; };
        io.seek = [](sf_count_t offset, int whence, void* u) {
            auto* s = static_cast<stream_sink*>(u);
            const sf_count_t base = whence == SEEK_SET   ? 0
                                    : whence == SEEK_CUR ? s->position_
                                                         : s->end_;
            s->position_ = std::max<sf_count_t>(0, base + offset);
            return s->position_;
        };
        io.read = [](void*, sf_count_t, void*) -> sf_count_t { return 0; };
        io.write = [](const void* p, sf_count_t count, void* u) {
            auto* s = static_cast<stream_sink*>(u);
            const auto* bytes = static_cast<const char*>(p);
            sf_count_t skip = 0;
            if (s->position_ < s->end_) {
                // Bytes before end_ were already sent and are passed over. With end_ at 1000 and
                // position_ at 990, a write of 30 skips 10 and sends 20, and both end at 1020.
                skip = std::min(count, s->end_ - s->position_);
            }
            if (s->position_ > s->end_) {
                s->write_failed_ = true;  // a gap cannot be written to a pipe
                return sf_count_t{0};
            }
            if (count > skip &&
                !write_all(s->fd_, bytes + skip, static_cast<std::size_t>(count - skip))) {
                s->write_failed_ = true;
                return sf_count_t{0};
            }
            // The full count is reported even if all of it was dropped, so that libsndfile takes
            // its header rewrite as done.
            s->position_ += count;
            s->end_ = std::max(s->end_, s->position_);
            return count;
        };
        io.tell = [](void* u) { return static_cast<stream_sink*>(u)->position_; };
        return io;
    }

    int fd_ = -1;
    SNDFILE* sf_ = nullptr;
    SF_VIRTUAL_IO io_{};
    sf_count_t position_ = 0;
    sf_count_t end_ = 0;
    bool write_failed_ = false;
    std::optional<batch_writer> writer_;
};

}  // namespace

std::unique_ptr<sink> open_raw_sink(const std::string& name, const struct stat& input,
                                    sink_status& status, int fd) {
    // Assumed until the end is reached, so the early returns need to set a status only where it
    // differs.
    status = sink_status::cannot_open;
    if (fd >= 0) {
        // A file the caller opened.
    } else if (name == "-") {
        fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    } else {
        // Not truncated yet: a file that turns out to be the input stays untouched.
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Under its own name the input is refused whatever its type. Standard output is refused only
    // for a regular file, because input and output may well share one terminal or socket.
    if (same_file(info, input) && (name != "-" || S_ISREG(info.st_mode))) {
        status = sink_status::same_file;
        ::close(fd);
        return nullptr;
    }
    // Everything that can fail comes before the truncation: once the old
    // content is gone, the run goes on.
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<sink> s;
    try {
        s = std::make_unique<raw_sink>(f);
    } catch (const std::bad_alloc&) {
        // No raw_sink exists yet to own the stream, so it is closed here; that also closes fd.
        std::fclose(f);
        return nullptr;
    }
    // Devices and pipes have no content to cut off. On failure the sink is destroyed on return and
    // closes the file.
    if (name != "-" && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0) {
        return nullptr;
    }
    status = sink_status::ok;
    return s;
}

std::unique_ptr<sink> open_sndfile_sink(const std::string& name, const struct stat& input,
                                        const audio_info& info, sink_status& status,
                                        std::string& reason, int fd) {
    status = sink_status::cannot_open;
    const format_entry* entry = nullptr;
    for (const format_entry& f : FORMATS) {
        const int major = info.format & SF_FORMAT_TYPEMASK;
        // The extensible variant has no entry of its own in the table and uses that of WAV.
        if (f.major == major || (major == SF_FORMAT_WAVEX && f.major == SF_FORMAT_WAV)) {
            entry = &f;
            break;
        }
    }
    // Wraps an open descriptor in a stream_sink. It owns the descriptor from the call on and
    // closes it on each failure, until the stream_sink takes it over.
    auto open_stream = [&](int fd) -> std::unique_ptr<sink> {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            reason = std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        if (same_file(st, input) && S_ISREG(st.st_mode)) {
            status = sink_status::same_file;
            ::close(fd);
            return nullptr;
        }
        const bool is_pipe = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
        // The table says which containers can be written without seeking back; the others would
        // fail only after audio had been encoded.
        if (is_pipe && (entry == nullptr || !entry->pipe_ok)) {
            status = sink_status::cannot_pipe;
            ::close(fd);
            return nullptr;
        }
        // If open fails, the stream_sink is destroyed on return and closes the descriptor.
        auto s = std::make_unique<stream_sink>();
        if (!s->open(fd, is_pipe, info, reason)) {
            return nullptr;
        }
        status = sink_status::ok;
        return s;
    };
    if (name == "-") {
        // A duplicate, so that the sink's close does not close the process's standard output.
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            reason = std::strerror(errno);
            return nullptr;
        }
        return open_stream(fd);
    }
    if (fd >= 0) {
        // A file the caller opened: written where it is, truncated only once it
        // is known not to be the input.
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            reason = std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        if (same_file(st, input)) {
            status = sink_status::same_file;
            ::close(fd);
            return nullptr;
        }
        if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
            reason = std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        return open_stream(fd);
    }
    // Through a symbolic link, the file it names is replaced.
    std::string target = name;
    struct stat st {};
    // Follows symbolic links, so the comparison and the permissions concern the file itself and
    // not the link.
    const bool exists = ::stat(name.c_str(), &st) == 0;
    if (exists) {
        if (same_file(st, input)) {
            status = sink_status::same_file;
            return nullptr;
        }
        // A rename over the link would replace the link and leave the file behind it unchanged. If
        // the path cannot be resolved, the name is used as given.
        if (char* resolved = ::realpath(name.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
        // Renaming a finished file over a device or a named pipe would put a plain file in its
        // place.
        if (!S_ISREG(st.st_mode)) {
            // A device or a named pipe is written in place.
            const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                reason = std::strerror(errno);
                return nullptr;
            }
            return open_stream(fd);
        }
    }
    auto s = std::make_unique<file_sink>();
    // The old file's stat data is passed for its permissions alone; a new file gets those of the
    // umask.
    if (!s->open(target, exists ? &st : nullptr, info, reason)) {
        return nullptr;
    }
    status = sink_status::ok;
    return s;
}

}  // namespace talverno::audio
