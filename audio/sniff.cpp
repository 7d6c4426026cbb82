#include "audio/sniff.h"

#include <cstring>
#include <initializer_list>

namespace talverno::audio {

namespace {

struct signature {
    container kind;
    const char* pattern;  // '?' matches any byte
    std::size_t length;
};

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
    for (std::size_t i = 0; i < s.length && i < n; ++i) {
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
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) {
        return 0;
    }
    const unsigned version = (p[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const unsigned layer = (p[1] >> 1) & 3;    // 1: III, 2: II, 3: I
    const unsigned bitrate_index = p[2] >> 4;
    const unsigned rate_index = (p[2] >> 2) & 3;
    const unsigned padding = (p[2] >> 1) & 1;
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
    const unsigned rate = RATES[rate_index] >> (v1 ? 0 : version == 2 ? 1 : 2);
    version_layer_rate = (version << 4) | (layer << 2) | rate_index;
    if (layer == 3) {
        return (12 * bitrate / rate + padding) * 4;
    }
    const unsigned factor = (layer == 1 && !v1) ? 72 : 144;
    return factor * bitrate / rate + padding;
}

// MP3 without a tag is recognised by its frame headers alone, and 16-bit
// audio makes such headers by chance: a small negative sample is 0xFF in its
// high byte. Measured on Gaussian noise of every level from -96 to 0 dBFS, a
// valid header starts a file with probability below 6e-3, and one with the
// version, layer and rate of the first turns up at a frame's distance with
// probability below 2.1e-3 (both worst near -60 dBFS); two headers in a row,
// the rule this replaces, took about one quiet file in 80,000 for MP3. A run
// of MPEG_RUN headers (probability below 6e-3 * (1e-2)^5, with a margin of
// five on each header) keeps that under 1e-9 for any level; a whole file of at
// least MPEG_SHORT_RUN frames that ends exactly where its last frame does is
// taken too (the exact end multiplies that by the chance of the file's size).
constexpr int MPEG_RUN = 6;
constexpr int MPEG_SHORT_RUN = 4;

// A first frame that carries an encoder's header of the stream ("Xing" or
// "Info" after the side information, "VBRI" 32 bytes after the frame header),
// as LAME and libsndfile write one: four more fixed bytes, so that with a
// valid header below 6e-3 * 4 * 2^-32 for random audio. Such a file is MP3
// even when a frame soon after is damaged (and then a read error).
bool has_stream_header(const unsigned char* head, std::size_t n, std::size_t frame_length) {
    for (const std::size_t at : {std::size_t{4 + 9}, std::size_t{4 + 17}, std::size_t{4 + 32}}) {
        if (at + 4 <= n && at + 4 <= frame_length &&
            (std::memcmp(head + at, "Xing", 4) == 0 || std::memcmp(head + at, "Info", 4) == 0 ||
             (at == 4 + 32 && std::memcmp(head + at, "VBRI", 4) == 0))) {
            return true;
        }
    }
    return false;
}

bool looks_like_mpeg(const unsigned char* head, std::size_t n, bool whole_file) {
    if (n >= 4) {
        unsigned fields = 0;
        const std::size_t length = mpeg_frame_length(head, fields);
        if (length != 0 && has_stream_header(head, n, length)) {
            return true;
        }
    }
    std::size_t at = 0;
    unsigned first = 0;
    for (int frames = 0; frames < MPEG_RUN; ++frames) {
        if (at + 4 > n) {
            return whole_file && at == n && frames >= MPEG_SHORT_RUN;
        }
        unsigned fields = 0;
        const std::size_t length = mpeg_frame_length(head + at, fields);
        if (length == 0 || (frames > 0 && fields != first)) {
            return false;
        }
        first = fields;
        at += length;
    }
    return true;
}

}  // namespace

container sniff(const unsigned char* head, std::size_t n) {
    for (const signature& s : SIGNATURES) {
        if (matches(s, head, n)) {
            return s.kind;
        }
    }
    return looks_like_mpeg(head, n, n < SNIFF_BYTES) ? container::mp3 : container::none;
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

}  // namespace talverno::audio
