/*
 * Maps names, file extensions and libsndfile format numbers to rows of one constant table, and
 * settles which encoding an output gets. Lookups hand out pointers into that table, so callers
 * never free them. The choice in output_format rests on check_writable, which opens a trial output
 * in memory rather than relying on the table alone. Format 0 means headerless 16-bit samples and
 * is handled before libsndfile is asked about it.
 */
#include "audio/formats.h"

#include <sndfile.h>

#include <climits>
#include <cstdio>
#include <iterator>
#include <vector>

#include "audio/sf_virtual.h"
#include "audio/sndfile_lock.h"

namespace talverno::audio {

// Zero is tested before the mask because only a wholly zero value means headerless: a major with
// no subtype bits ends as "OTHER". The results are string literals, so they stay valid for the
// whole run.
const char* encoding_name(int format) {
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

namespace {

// Row order matters. format_of_major takes the first row with a given major, so the preferred name
// stands before its aliases, "aiff" before "aif" and "ogg" before "opus". raw_format takes the
// last row, so new rows go above "raw". Names must be lower case, since find_format lowers only
// the name it is given.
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
    {"sph", SF_FORMAT_NIST, SF_FORMAT_PCM_16, false, true},
    {"nist", SF_FORMAT_NIST, SF_FORMAT_PCM_16, false, true},
    // Other names the formats above go by.
    {"snd", SF_FORMAT_AU, SF_FORMAT_PCM_16, true, true},
    {"aifc", SF_FORMAT_AIFF, SF_FORMAT_PCM_16, false, true},
    {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS, true, true},
    {"raw", 0, 0, true},
};

}  // namespace

// Lowers a copy of the name, ASCII letters only and whatever the locale, then scans for an exact
// match: "FLAC" finds "flac", while ".flac" and an empty name find nothing.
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

// Only a dot after the last slash starts an extension. In "v1.2/take" the dot is at 2 and the
// slash at 4, so the result is null, as it is for "take." with nothing after the dot.
const format_entry* format_of_name(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot + 1 == name.size()) {
        return nullptr;
    }
    const format_entry* f = find_format(std::string_view(name).substr(dot + 1));
    // "raw" is in the table with major 0; turning it into null gives "take.raw" and "take" the
    // same headerless answer.
    return (f != nullptr && f->major != 0) ? f : nullptr;
}

// Splits off the extension as format_of_name does, but a name the table knows, "raw" included,
// gives false before libsndfile is asked. False also covers a name with no extension and an
// extension nobody here knows.
bool names_other_format(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot + 1 == name.size() || find_format(std::string_view(name).substr(dot + 1)) != nullptr) {
        return false;
    }
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // The extensions of every format libsndfile knows, and those of common
    // formats it does not.
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        // The query takes the index in the format field and overwrites the struct with the entry's
        // details, so each round starts from a cleared one.
        SF_FORMAT_INFO major{};
        major.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &major, sizeof major) == 0 &&
            major.extension != nullptr && ext == major.extension) {
            return true;
        }
    }
    for (const char* other : {"m4a", "mp4", "aac", "wma", "mp2", "spx", "wv", "ape", "ac3", "amr",
                              "mka", "webm", "aiffc", "wave", "voc", "sf"}) {
        if (ext == other) {
            return true;
        }
    }
    return false;
}

const format_entry& raw_format() {
    return FORMATS[std::size(FORMATS) - 1];
}

// Compares majors only, so an Ogg stream holding Opus gives the "ogg" row, not "opus".
const format_entry* format_of_major(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    for (const format_entry& f : FORMATS) {
        if (f.major == major || (major == SF_FORMAT_WAVEX && f.major == SF_FORMAT_WAV)) {
            return &f;
        }
    }
    return nullptr;
}

std::string describe(const audio_info& info, bool with_length) {
    std::string text;
    if (info.format == 0) {
        text = "headerless, Signed 16 bit PCM";
    } else {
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
    // The rate test keeps the division from a zero divisor. 56000 frames at 16000 Hz give ", 3.500
    // s".
    if (info.length_known && info.rate > 0) {
        std::snprintf(rest, sizeof rest, ", %.3f s",
                      static_cast<double>(info.frames) / static_cast<double>(info.rate));
        text += rest;
    } else {
        text += ", length unknown";
    }
    return text;
}

// Tries encodings from closest to the input to most general and takes the first that can be
// written. Unsigned 8-bit input for FLAC tries PCM_U8, which FLAC does not hold, then PCM_S8,
// which it does; float input for FLAC drops to PCM_16.
int output_format(const format_entry& entry, const audio_info& input) {
    if (entry.major == 0) {
        return 0;
    }
    int major = entry.major;
    if (major == SF_FORMAT_WAV &&
        (input.channels > 2 || (input.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX)) {
        major = SF_FORMAT_WAVEX;
    }
    // A headerless input has no subtype bits to mask out, yet its samples are 16-bit.
    const int in_sub = input.format == 0 ? SF_FORMAT_PCM_16 : (input.format & SF_FORMAT_SUBMASK);
    std::vector<int> candidates = {in_sub};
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
        // Held where libsndfile really opens it for writing: its format check
        // passes combinations it cannot write (WAV with MPEG layer III).
        if (check_writable(major | sub, input.rate, input.channels).empty()) {
            return major | sub;
        }
    }
    // Reached when no candidate passed, so this format is one check_writable has just refused. A
    // caller must check the result itself to learn the reason.
    return major | entry.fallback;
}

// Goes from cheap to costly: the range test, libsndfile's table check, then the trial open. An
// empty string means success; headerless passes with any rate and channel count.
std::string check_writable(int format, unsigned rate, unsigned channels) {
    if (format == 0) {
        return "";
    }
    // SF_INFO holds these as int, so a rate such as 3000000000 has to be stopped before the casts
    // below.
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
    // A trial open in memory: libsndfile's own checks of the header it writes.
    appending_file file;
    std::string reason;
    SNDFILE* sf = open_sndfile([&] { return file.open(probe, -1); }, reason);
    if (sf == nullptr) {
        return reason;
    }
    // Closed here, while the in-memory file it writes to still exists.
    sf_close(sf);
    return "";
}

std::string library_version() {
    char text[128] = {};
    sf_command(nullptr, SFC_GET_LIB_VERSION, text, sizeof text);
    return text;
}

}  // namespace talverno::audio
