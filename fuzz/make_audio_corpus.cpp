// Writes the seeds of the audio fuzz target: a short file of every format the
// program recognises, written by libsndfile, and cuts and damaged copies of
// each (truncated inside and just after the header, a damaged header byte).
// Usage: make_audio_corpus FOLDER (build/Fuzz/make_audio_corpus fuzz/corpus/audio)
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct kind {
    const char* name;
    int format;
    int channels;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_audio_corpus FOLDER\n");
        return 1;
    }
    const std::string dir = argv[1];
    const kind kinds[] = {
        {"wav-pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1},
        {"wav-float-stereo", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2},
        {"wavex-pcm24-3ch", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 3},
        {"rf64-pcm16", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 1},
        {"w64-pcm32", SF_FORMAT_W64 | SF_FORMAT_PCM_32, 1},
        {"aiff-pcm16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1},
        {"aifc-ulaw", SF_FORMAT_AIFF | SF_FORMAT_ULAW, 1},
        {"caf-pcm16", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 2},
        {"au-pcm8", SF_FORMAT_AU | SF_FORMAT_PCM_S8, 1},
        {"flac-pcm16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1},
        {"ogg-vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1},
        {"ogg-opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 1},
        {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1},
        {"nist-pcm16", SF_FORMAT_NIST | SF_FORMAT_PCM_16, 1},
    };
    const int frames = 960;
    for (const kind& k : kinds) {
        const std::string path = dir + "/" + k.name;
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = k.channels;
        info.format = k.format;
        SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
        if (sf == nullptr) {
            std::fprintf(stderr, "%s: %s\n", k.name, sf_strerror(nullptr));
            return 1;
        }
        sf_set_string(sf, SF_STR_TITLE, "seed");
        std::vector<short> v(static_cast<std::size_t>(frames * k.channels));
        for (std::size_t i = 0; i < v.size(); ++i) {
            v[i] = static_cast<short>(8000.0 * std::sin(0.05 * static_cast<double>(i)));
        }
        sf_writef_short(sf, v.data(), frames);
        sf_close(sf);
        const std::string whole = slurp(path);
        // Cuts: the bare signature, inside the header, just past it, half the file.
        for (std::size_t cut :
             {std::size_t{4}, std::size_t{12}, std::size_t{40}, whole.size() / 2}) {
            if (cut < whole.size()) {
                put(path + "-cut" + std::to_string(cut), whole.substr(0, cut));
            }
        }
        // A damaged header byte and a damaged body.
        std::string damaged = whole;
        damaged[std::min<std::size_t>(22, damaged.size() - 1)] ^= 0x5A;
        put(path + "-damaged-header", damaged);
        damaged = whole;
        for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64 && i < damaged.size();
             ++i) {
            damaged[i] = '\x55';
        }
        put(path + "-damaged-body", damaged);
        if (k.format == (SF_FORMAT_FLAC | SF_FORMAT_PCM_16)) {
            // STREAMINFO declaring 4096 frames more than the file holds (the
            // low 32 bits of its total in bytes 22 to 25): a read error.
            std::string longer = whole;
            std::uint32_t total = 0;
            for (int i = 22; i < 26; ++i) {
                total = (total << 8) | static_cast<unsigned char>(longer[i]);
            }
            total += 4096;
            for (int i = 25; i >= 22; --i, total >>= 8) {
                longer[i] = static_cast<char>(total & 0xFF);
            }
            put(path + "-frames-missing", longer);
        }
    }
    // Headerless audio, also one that starts like an MPEG frame header.
    std::string raw(1024, '\0');
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<char>((i * 37) & 0xFF);
    }
    put(dir + "/headerless", raw);
    put(dir + "/headerless-frame-sync", std::string("\xFF\xFB\x94\x00", 4) + raw);
    // MPEG-1 layer III frames of 384 bytes (128 kbit/s, 48 kHz) with no tag:
    // two then audio (headerless), six (an MP3), and a whole file of four.
    const std::string frame = std::string("\xFF\xFB\x94\x00", 4) + std::string(380, '\0');
    put(dir + "/headerless-two-frames", frame + frame + raw);
    put(dir + "/mp3-untagged-six-frames", frame + frame + frame + frame + frame + frame + raw);
    put(dir + "/mp3-untagged-whole-four-frames", frame + frame + frame + frame);
    return 0;
}
