// Audio files through the built program: formats, encodings, rates and
// channel counts, with fixtures written here from the bundled sample; the
// refusals; pipes end to end. The headerless path has its own tests.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/sniff.h"
#include "tests/support.h"

#ifndef TALVERNO_SAMPLE
#error "TALVERNO_SAMPLE must name the bundled sample"
#endif
#ifndef TALVERNO_PROGRAM
#error "TALVERNO_PROGRAM must name the built program"
#endif

namespace {

using test_support::bytes_to_samples;
using test_support::file_exists;
using test_support::read_file;
using test_support::run_program;
using test_support::samples_to_bytes;
using test_support::temp_dir;
using test_support::write_file;

// Two seconds of the bundled sample.
const std::vector<std::int16_t>& excerpt() {
    static const std::vector<std::int16_t> s = [] {
        auto all = bytes_to_samples(read_file(TALVERNO_SAMPLE));
        all.resize(96000);
        return all;
    }();
    return s;
}

// Interleaved frames: channel c is the excerpt delayed by 1000 c samples.
std::vector<std::int16_t> frames_of(unsigned channels) {
    const auto& x = excerpt();
    std::vector<std::int16_t> v(x.size() * channels);
    for (std::size_t i = 0; i < x.size(); ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            v[i * channels + c] = i >= 1000 * c ? x[i - 1000 * c] : 0;
        }
    }
    return v;
}

std::vector<std::int16_t> channel_of(const std::vector<std::int16_t>& v, unsigned channels,
                                     unsigned c) {
    std::vector<std::int16_t> out(v.size() / channels);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = v[i * channels + c];
    }
    return out;
}

// Writes a fixture with libsndfile; 16-bit values go in as 16-bit scale.
void write_audio(const std::string& path, int format, int rate, unsigned channels,
                 const std::vector<std::int16_t>& frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(channels);
    info.format = format;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << path << ": " << sf_strerror(nullptr);
    // Floats take the samples as s / 32768, the program's 16-bit scale.
    sf_command(sf, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_TRUE);
    sf_set_string(sf, SF_STR_TITLE, "Fox and dog");
    ASSERT_EQ(sf_writef_short(sf, frames.data(), static_cast<sf_count_t>(frames.size() / channels)),
              static_cast<sf_count_t>(frames.size() / channels));
    sf_close(sf);
}

struct audio {
    SF_INFO info{};
    std::vector<double> values;  // interleaved, 16-bit scale
    std::string title;
};

audio read_audio(const std::string& path) {
    audio a;
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &a.info);
    EXPECT_NE(sf, nullptr) << path << ": " << sf_strerror(nullptr);
    if (sf == nullptr) {
        return a;
    }
    // Read to the end: a stream from a pipe may not know its length.
    std::vector<double> chunk(4096 * static_cast<std::size_t>(a.info.channels));
    for (sf_count_t n; (n = sf_readf_double(sf, chunk.data(), 4096)) > 0;) {
        a.values.insert(a.values.end(), chunk.begin(), chunk.begin() + n * a.info.channels);
    }
    for (double& v : a.values) {
        v *= 32768.0;
    }
    if (const char* t = sf_get_string(sf, SF_STR_TITLE)) {
        a.title = t;
    }
    sf_close(sf);
    return a;
}

// The headerless path's output for one channel, with that channel's seed.
std::vector<std::int16_t> raw_path(const temp_dir& dir, const std::vector<std::int16_t>& samples,
                                   unsigned seed, const std::string& q, const std::string& mode) {
    const std::string in = dir.path("ref-in.raw");
    const std::string out = dir.path("ref-out.raw");
    write_file(in, samples_to_bytes(samples));
    std::vector<std::string> args = {in, out, q, mode};
    if (seed != 0) {
        args.insert(args.begin(), {"--seed", std::to_string(seed)});
    }
    EXPECT_EQ(run_program(args).status, 0);
    return bytes_to_samples(read_file(out));
}

// Whether libsndfile keeps a title in this format.
bool keeps_title(const temp_dir& dir, int format, unsigned channels) {
    const std::string path = dir.path("title.probe");
    write_audio(path, format, 48000, channels, std::vector<std::int16_t>(4800 * channels, 100));
    return read_audio(path).title == "Fox and dog";
}

struct format_case {
    const char* name;
    int in_format;  // the fixture's libsndfile format
    int rate;
    unsigned channels;
    const char* out_name;  // the output's file name (its extension names the format)
    int out_format;        // what the output must be
    bool same_as_raw;      // 16-bit PCM at 48 kHz: samples identical to the headerless path
    double tolerance;      // otherwise: largest difference from the headerless path's values
};

TEST(AudioFiles, FormatsEncodingsRatesAndChannels) {
    const int wav = SF_FORMAT_WAV;
    const std::vector<format_case> cases = {
        {"wav16", wav | SF_FORMAT_PCM_16, 48000, 1, "o.wav", wav | SF_FORMAT_PCM_16, true, 0},
        {"flac16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, "o.flac",
         SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true, 0},
        {"aiff16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 48000, 1, "o.aiff",
         SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true, 0},
        {"aif from wav", wav | SF_FORMAT_PCM_16, 48000, 1, "o.aif",
         SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true, 0},
        {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 48000, 1, "o.w64",
         SF_FORMAT_W64 | SF_FORMAT_PCM_16, true, 0},
        {"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 48000, 1, "o.rf64",
         SF_FORMAT_RF64 | SF_FORMAT_PCM_16, true, 0},
        {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 48000, 1, "o.caf",
         SF_FORMAT_CAF | SF_FORMAT_PCM_16, true, 0},
        {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 48000, 1, "o.au", SF_FORMAT_AU | SF_FORMAT_PCM_16,
         true, 0},
        {"wav stereo", wav | SF_FORMAT_PCM_16, 48000, 2, "o.wav", wav | SF_FORMAT_PCM_16, true, 0},
        {"wavex 3 channels", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 48000, 3, "o.wav",
         SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, true, 0},
        {"flac stereo", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2, "o.flac",
         SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true, 0},
        // Other encodings keep theirs where the format holds it.
        {"wav24", wav | SF_FORMAT_PCM_24, 48000, 1, "o.wav", wav | SF_FORMAT_PCM_24, false,
         0.5 + 1.0 / 512},
        {"wav32", wav | SF_FORMAT_PCM_32, 48000, 1, "o.wav", wav | SF_FORMAT_PCM_32, false,
         0.5 + 1.0 / 131072},
        {"wav float", wav | SF_FORMAT_FLOAT, 48000, 1, "o.wav", wav | SF_FORMAT_FLOAT, false,
         0.5 + 1e-2},
        {"wav 8 bit", wav | SF_FORMAT_PCM_U8, 48000, 1, "o.wav", wav | SF_FORMAT_PCM_U8, false,
         128.5},
        {"flac24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 1, "o.flac",
         SF_FORMAT_FLAC | SF_FORMAT_PCM_24, false, 0.5 + 1.0 / 512},
        {"float to flac: 16-bit", wav | SF_FORMAT_FLOAT, 48000, 1, "o.flac",
         SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true, 0},
        {"u-law au to wav", SF_FORMAT_AU | SF_FORMAT_ULAW, 48000, 1, "o.wav", wav | SF_FORMAT_ULAW,
         false, -1},
        // Lossy formats: format, rate, channels and length only.
        {"vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, 1, "o.ogg",
         SF_FORMAT_OGG | SF_FORMAT_VORBIS, false, -1},
        {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 2, "o.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS,
         false, -1},
        {"wav to mp3", wav | SF_FORMAT_PCM_16, 48000, 1, "o.mp3",
         SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, false, -1},
        // Other rates, through --resample.
        {"wav 16 kHz stereo", wav | SF_FORMAT_PCM_16, 16000, 2, "o.wav", wav | SF_FORMAT_PCM_16,
         false, -1},
        {"flac 44.1 kHz", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, "o.flac",
         SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false, -1},
        {"aiff 8 kHz float", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 8000, 1, "o.aiff",
         SF_FORMAT_AIFF | SF_FORMAT_FLOAT, false, -1},
        {"wav 96 kHz 24-bit", wav | SF_FORMAT_PCM_24, 96000, 1, "o.wav", wav | SF_FORMAT_PCM_24,
         false, -1},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.path("in.audio");
        const std::string out = dir.path(c.out_name);
        const auto frames = frames_of(c.channels);
        write_audio(in, c.in_format, c.rate, c.channels, frames);
        std::vector<std::string> args = {in, out, "20", "M"};
        if (c.rate != 48000) {
            args.insert(args.begin(), "--resample");
        }
        const auto r = run_program(args);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("\n Input format .......... "), std::string::npos);
        const audio got = read_audio(out);
        EXPECT_EQ(got.info.format, c.out_format);
        EXPECT_EQ(got.info.samplerate, c.rate);
        EXPECT_EQ(got.info.channels, static_cast<int>(c.channels));
        EXPECT_EQ(got.info.frames, static_cast<sf_count_t>(frames.size() / c.channels));
        if (keeps_title(dir, c.in_format, c.channels) &&
            keeps_title(dir, c.out_format, c.channels)) {
            EXPECT_EQ(got.title, "Fox and dog");  // metadata is copied
        }
        if (!c.same_as_raw && c.tolerance < 0) {
            continue;
        }
        // Channel by channel against the headerless path (seed = channel).
        for (unsigned ch = 0; ch < c.channels; ++ch) {
            SCOPED_TRACE(ch);
            auto input = channel_of(frames, c.channels, ch);
            if ((c.in_format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_U8) {
                for (auto& v : input) {  // what an 8-bit file holds of the sample
                    v = static_cast<std::int16_t>((v >> 8) * 256);
                }
            }
            const auto ref = raw_path(dir, input, ch, "20", "M");
            ASSERT_EQ(ref.size() * c.channels, got.values.size());
            double worst = 0.0;
            for (std::size_t i = 0; i < ref.size(); ++i) {
                worst = std::max(worst, std::fabs(got.values[i * c.channels + ch] - ref[i]));
            }
            if (c.same_as_raw) {
                EXPECT_EQ(worst, 0.0);
            } else {
                EXPECT_LE(worst, c.tolerance);
            }
        }
    }
}

// A click through the round trip of the rates stays where it was.
TEST(AudioFiles, ResampledClickKeepsItsPlace) {
    temp_dir dir;
    for (int rate : {16000, 44100, 8000}) {
        SCOPED_TRACE(rate);
        std::vector<std::int16_t> click(static_cast<std::size_t>(rate), 0);
        const std::size_t place = static_cast<std::size_t>(rate) / 3 + 17;
        click[place] = 20000;
        write_audio(dir.path("click.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 1, click);
        ASSERT_EQ(run_program({"--resample", "--quiet", dir.path("click.wav"), dir.path("o.wav"),
                               "400", "M"})
                      .status,
                  0);
        const audio got = read_audio(dir.path("o.wav"));
        ASSERT_EQ(got.values.size(), click.size());
        std::size_t peak = 0;
        for (std::size_t i = 0; i < got.values.size(); ++i) {
            if (std::fabs(got.values[i]) > std::fabs(got.values[peak])) {
                peak = i;
            }
        }
        EXPECT_LE(std::abs(static_cast<long>(peak) - static_cast<long>(place)), 1);
    }
}

// A headerless input of another rate, declared with --rate.
TEST(AudioFiles, HeaderlessInputAtADeclaredRate) {
    temp_dir dir;
    write_file(dir.path("in.raw"), samples_to_bytes(excerpt()));
    const auto refused =
        run_program({"--rate", "16000", dir.path("in.raw"), dir.path("o.raw"), "20", "M"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, " input is 16000 Hz; 48000 Hz is needed (use --resample) \n");
    const auto r = run_program(
        {"--rate", "16000", "--resample", dir.path("in.raw"), dir.path("o.raw"), "20", "M"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.path("o.raw")).size(), excerpt().size() * 2);
    // The same audio as a 16 kHz WAV gives the same samples.
    write_audio(dir.path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, excerpt());
    ASSERT_EQ(run_program({"--resample", dir.path("in.wav"), dir.path("o.wav"), "20", "M"}).status,
              0);
    const audio wav = read_audio(dir.path("o.wav"));
    const auto raw = bytes_to_samples(read_file(dir.path("o.raw")));
    ASSERT_EQ(wav.values.size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        ASSERT_EQ(wav.values[i], raw[i]) << i;
    }
}

TEST(AudioFiles, SeedsGiveOtherNoise) {
    temp_dir dir;
    write_audio(dir.path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, excerpt());
    ASSERT_EQ(run_program({"--seed", "7", dir.path("in.wav"), dir.path("a.wav"), "10", "M"}).status,
              0);
    ASSERT_EQ(run_program({"--seed=7", dir.path("in.wav"), dir.path("b.wav"), "10", "M"}).status,
              0);
    ASSERT_EQ(run_program({dir.path("in.wav"), dir.path("c.wav"), "10", "M"}).status, 0);
    EXPECT_EQ(read_file(dir.path("a.wav")), read_file(dir.path("b.wav")));
    EXPECT_NE(read_file(dir.path("a.wav")), read_file(dir.path("c.wav")));
}

// What makes a file one of a format: whole or truncated signatures; never a
// lone frame-sync pattern, which 16-bit audio (a small negative first sample)
// often starts with.
TEST(AudioFiles, SignaturesDecideTheFormat) {
    using talverno::audio::container;
    using namespace std::string_literals;  // the heads hold zero bytes
    // An MPEG-1 layer III frame header, 128 kbit/s at 48 kHz: frames of 384 bytes.
    const std::string frame_header = "\xFF\xFB\x94\x00"s;
    std::string two_frames = frame_header + std::string(380, '\0') + frame_header;
    two_frames += std::string(600, '\0');
    const std::string speech = samples_to_bytes(excerpt()).substr(0, 4000);
    struct sniff_case {
        std::string head;
        container kind;
    };
    const std::vector<sniff_case> cases = {
        {"RIFF\x24\x00\x00\x00WAVEfmt "s, container::wav},
        {"RIFF\x24\x00"s, container::wav},  // cut inside the header
        {"RIFF"s, container::wav},
        {"RIF"s, container::none},  // too short to say
        {"RIFF\x24\x00\x00\x00"
         "AVI LIST"s,
         container::none},
        {"RF64\xff\xff\xff\xffWAVE"s, container::rf64},
        {"FORM\x00\x00\x00\x10"
         "AIFC"s,
         container::aiff},
        {"FORM\x00\x00\x00\x10"
         "8SVX"s,
         container::none},
        {"fLaC\x00\x00\x00\x22"s, container::flac},
        {"OggS\x00\x02"s, container::ogg},
        {".snd\x00\x00\x00\x18"s, container::au},
        {"caff\x00\x01"s, container::caf},
        {"NIST_1A\n   1024\n"s, container::nist},
        {"ID3\x03\x00\x00"s, container::mp3},
        {two_frames, container::mp3},
        {frame_header + speech, container::none},
        {speech, container::none},
        {""s, container::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head.substr(0, 12));
        EXPECT_EQ(talverno::audio::sniff(reinterpret_cast<const unsigned char*>(c.head.data()),
                                         c.head.size()),
                  c.kind);
    }
    // Such a headerless file is processed as it always was, whatever its name.
    temp_dir dir;
    write_file(dir.path("x.au"), frame_header + speech);
    write_file(dir.path("x.raw"), frame_header + speech);
    ASSERT_EQ(run_program({dir.path("x.au"), dir.path("a.raw"), "20", "M"}).status, 0);
    ASSERT_EQ(run_program({dir.path("x.raw"), dir.path("b.raw"), "20", "M"}).status, 0);
    EXPECT_EQ(read_file(dir.path("a.raw")), read_file(dir.path("b.raw")));
    EXPECT_EQ(read_file(dir.path("a.raw")).size(), speech.size() + 4);
}

struct refusal {
    const char* name;
    std::vector<std::string> args;  // IN, OUT and WAV16K stand for the files below
    std::string text;               // the whole console text; OUT/IN replaced
};

TEST(AudioFiles, RefusalsLeaveTheOutputAlone) {
    temp_dir dir;
    const std::string in = dir.path("in.wav");
    const std::string in16k = dir.path("in16k.wav");
    const std::string out = dir.path("out.wav");
    write_audio(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, excerpt());
    write_audio(in16k, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, excerpt());
    const std::string in44k = dir.path("in44k.wav");
    write_audio(in44k, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, excerpt());
    write_audio(dir.path("in3.wav"), SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 48000, 3, frames_of(3));
    // Signatures of known formats, with headers the library cannot read.
    const std::string wav_bytes = read_file(in);
    write_file(dir.path("cut.wav"), wav_bytes.substr(0, 30));
    write_file(dir.path("riff"), "RIFF");
    std::string bad_fmt = wav_bytes;
    bad_fmt[20] = '\x55';  // an unknown encoding tag
    bad_fmt[21] = '\x55';
    write_file(dir.path("bad.wav"), bad_fmt);
    // Rates a header may declare that no run takes: the rate round trip's
    // memory grows with 48000 / rate.
    for (const unsigned rate : {1u, 999u, 768001u}) {
        std::string bytes = wav_bytes;
        for (int i = 0; i < 4; ++i) {
            bytes[24 + i] = static_cast<char>((rate >> (8 * i)) & 0xff);
            bytes[28 + i] = static_cast<char>(((rate * 2) >> (8 * i)) & 0xff);
        }
        write_file(dir.path("rate" + std::to_string(rate) + ".wav"), bytes);
    }
    write_file(dir.path("junk.flac"), "fLaC" + std::string(300, '\x7f'));
    write_file(dir.path("junk.aiff"), std::string("FORM\x00\x00\x10\x00"
                                                  "AIFFjunkjunkjunk",
                                                  24));
    write_file(dir.path("junk.ogg"), "OggS" + std::string(100, '\x01'));
    write_file(dir.path("junk.au"), ".snd" + std::string(3, '\x00'));
    ASSERT_EQ(::symlink(in.c_str(), dir.path("link.wav").c_str()), 0);

    const std::string hint = " (see talverno --help) \n";
    const std::vector<refusal> cases = {
        {"wrong rate",
         {in16k, out, "20", "M"},
         " input is 16000 Hz; 48000 Hz is needed (use --resample) \n"},
        {"unknown option", {"--bogus", in, out, "20", "M"}, " unknown option: --bogus" + hint},
        {"seed not a number",
         {"--seed", "abc", in, out, "20", "M"},
         " bad value for --seed: abc (0 to 4294967295)" + hint},
        {"seed negative",
         {"--seed", "-1", in, out, "20", "M"},
         " bad value for --seed: -1 (0 to 4294967295)" + hint},
        {"seed too large",
         {"--seed=4294967296", in, out, "20", "M"},
         " bad value for --seed: 4294967296 (0 to 4294967295)" + hint},
        {"rate out of range",
         {"--rate", "5", in, out, "20", "M"},
         " bad value for --rate: 5 (1000 to 768000 Hz)" + hint},
        {"missing value", {in, out, "20", "M", "--seed"}, " --seed needs a value" + hint},
        {"no threads",
         {"--threads", "0", in, out, "20", "M"},
         " bad value for --threads: 0 (1 to 64)" + hint},
        {"too many threads",
         {"--threads=65", in, out, "20", "M"},
         " bad value for --threads: 65 (1 to 64)" + hint},
        {"threads not a whole number",
         {"--threads", "2.5", in, out, "20", "M"},
         " bad value for --threads: 2.5 (1 to 64)" + hint},
        {"threads negative",
         {"--threads", "-3", in, out, "20", "M"},
         " bad value for --threads: -3 (1 to 64)" + hint},
        {"threads without a value",
         {in, out, "20", "M", "--threads"},
         " --threads needs a value" + hint},
        {"unknown format",
         {"--format", "mp4", in, out, "20", "M"},
         " unknown format for --format: mp4" + hint},
        {"too few arguments",
         {"--quiet", in, out, "20"},
         " expected <input> <output> <Q/dB> <Mode>, got 3 arguments" + hint},
        {"bad mode, option form",
         {"--quiet", in, out, "20", "X"},
         " unknown mode: X (use M, N or S) \n"},
        {"same file", {in, in, "20", "M"}, " input and output are the same file: IN \n"},
        {"same file through a link",
         {in, dir.path("link.wav"), "20", "M"},
         " input and output are the same file: " + dir.path("link.wav") + " \n"},
        {"same file, format named",
         {"--format", "flac", in, in, "20", "M"},
         " input and output are the same file: IN \n"},
        {"format can't hold the rate", {"--resample", in44k, dir.path("out.opus"), "20", "M"}, ""},
        {"header rate 1 Hz",
         {"--resample", dir.path("rate1.wav"), out, "20", "M"},
         " can't process input file: " + dir.path("rate1.wav") +
             " (its rate, 1 Hz, is outside 1000 to 768000 Hz) \n"},
        {"header rate 999 Hz, --threads",
         {"--resample", "--threads", "2", dir.path("rate999.wav"), out, "20", "M"},
         " can't process input file: " + dir.path("rate999.wav") +
             " (its rate, 999 Hz, is outside 1000 to 768000 Hz) \n"},
        {"header rate 768001 Hz, no --resample",
         {dir.path("rate768001.wav"), out, "20", "M"},
         " can't process input file: " + dir.path("rate768001.wav") +
             " (its rate, 768001 Hz, is outside 1000 to 768000 Hz) \n"},
        {"format can't hold the channels",
         {dir.path("in3.wav"), dir.path("out.mp3"), "20", "M"},
         ""},
        {"truncated header", {dir.path("cut.wav"), out, "20", "M"}, ""},
        {"signature only", {dir.path("riff"), out, "20", "M"}, ""},
        {"unknown encoding", {dir.path("bad.wav"), out, "20", "M"}, ""},
        {"corrupt FLAC", {dir.path("junk.flac"), out, "20", "M"}, ""},
        {"corrupt AIFF", {dir.path("junk.aiff"), out, "20", "M"}, ""},
        {"corrupt Ogg", {dir.path("junk.ogg"), out, "20", "M"}, ""},
        {"truncated AU", {dir.path("junk.au"), out, "20", "M"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"out.wav", "out.opus", "out.mp3"}) {
            write_file(dir.path(name), "old output");
        }
        const auto r = run_program(c.args);
        EXPECT_EQ(r.status, 1);
        if (!c.text.empty()) {
            std::string expected = c.text;
            if (const auto at = expected.find("IN "); at != std::string::npos) {
                expected.replace(at, 2, in);
            }
            EXPECT_EQ(r.out, expected);
        } else {
            // One line, naming the file, with the library's reason.
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
            EXPECT_TRUE(r.out.rfind(" can't", 0) == 0) << r.out;
        }
        EXPECT_EQ(read_file(in), wav_bytes);
        for (const char* name : {"out.wav", "out.opus", "out.mp3"}) {
            EXPECT_EQ(read_file(dir.path(name)), "old output") << name;
        }
    }
    // Nothing was left beside the outputs either.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path(""))) {
        files += e.path().filename().string().find(".part") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(files, 0u);
}

// A failure after the output was opened (here the decoder of a FLAC whose
// second half is damaged) leaves the old output as it was, and nothing beside it.
TEST(AudioFiles, FailureMidRunKeepsTheOldOutput) {
    temp_dir dir;
    write_audio(dir.path("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, excerpt());
    std::string flac = read_file(dir.path("in.flac"));
    for (std::size_t i = flac.size() / 2; i < flac.size() / 2 + 4000; ++i) {
        flac[i] = '\x55';
    }
    write_file(dir.path("in.flac"), flac);
    for (const char* name : {"out.wav", "out.flac"}) {
        SCOPED_TRACE(name);
        write_file(dir.path(name), "old output");
        const auto r = run_program({"--quiet", dir.path("in.flac"), dir.path(name), "20", "M"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, " can't read input file: " + dir.path("in.flac") + " \n");
        EXPECT_EQ(read_file(dir.path(name)), "old output");
    }
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path(""))) {
        entries += e.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(entries, 3u);  // in.flac and the two old outputs
}

TEST(AudioFiles, CorruptHeadersNameTheLibrarysReason) {
    temp_dir dir;
    write_file(dir.path("cut.wav"), std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16));
    const auto r = run_program({dir.path("cut.wav"), dir.path("o.raw"), "20", "M"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.rfind(" can't read audio file: " + dir.path("cut.wav") + " (", 0) == 0)
        << r.out;
    EXPECT_FALSE(file_exists(dir.path("o.raw")));
}

TEST(AudioFiles, HelpAndVersion) {
    const auto help = run_program({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: talverno [options] <input> <output> <Q/dB> <Mode>\n", 0), 0u);
    for (const char* option :
         {"--seed", "--resample", "--rate", "--format", "--threads", "--quiet", "--version"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const auto version = run_program({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("talverno ", 0), 0u);
    EXPECT_NE(version.out.find("libsndfile"), std::string::npos);
    EXPECT_NE(version.out.find("libsoxr"), std::string::npos);
}

TEST(AudioFiles, QuietPrintsNothingButErrors) {
    temp_dir dir;
    write_audio(dir.path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, excerpt());
    const auto r = run_program({"--quiet", dir.path("in.wav"), dir.path("o.wav"), "20", "M"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // An option-form argument after "--" is a file name.
    write_file(dir.path("--odd.raw"), samples_to_bytes(excerpt()));
    const auto odd =
        run_program({"--quiet", "--", dir.path("--odd.raw"), dir.path("o.raw"), "20", "M"});
    EXPECT_EQ(odd.status, 0) << odd.out;
}

// ---------------------------------------------------------------- threads

// --threads N gives the bytes, the texts and the status of one thread, for
// every path: headerless files (a tail shorter than a block, an odd byte),
// header inputs, several channels, rate conversion, every mode, and a write
// that fails part way. The inputs are long enough for the helpers to work.
TEST(AudioFiles, ThreadsKeepBytesTextsAndStatus) {
    temp_dir dir;
    const auto& x = excerpt();
    std::vector<std::int16_t> longer;
    for (int i = 0; i < 3; ++i) {
        longer.insert(longer.end(), x.begin(), x.end());
    }
    longer.resize(longer.size() + 77);  // a block and a bit beyond whole blocks
    write_file(dir.path("in.raw"), samples_to_bytes(longer) + "\x01");
    write_audio(dir.path("stereo.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, frames_of(2));
    write_audio(dir.path("in16k.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, x);
    struct threads_case {
        const char* name;
        std::vector<std::string> args;  // OUT stands for the output file
        long long size_limit;           // of the output, or -1
    };
    const std::vector<threads_case> cases = {
        {"headerless, mode M", {dir.path("in.raw"), "OUT.raw", "20", "M"}, -1},
        {"headerless, mode N", {dir.path("in.raw"), "OUT.raw", "-5", "n"}, -1},
        {"headerless, mode S", {dir.path("in.raw"), "OUT.raw", "20", "S"}, -1},
        {"headerless to FLAC", {dir.path("in.raw"), "OUT.flac", "0", "M"}, -1},
        {"stereo WAV, a seed", {"--seed", "9", dir.path("stereo.wav"), "OUT.wav", "10", "M"}, -1},
        {"16 kHz, converted", {"--resample", dir.path("in16k.wav"), "OUT.wav", "20", "M"}, -1},
        {"write fails", {dir.path("in.raw"), "OUT.raw", "20", "M"}, 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string one_out;
        test_support::run_result one;
        for (const char* n : {"", "1", "2", "3", "6"}) {
            SCOPED_TRACE(n);
            // The same output name in every run: the texts name it.
            std::vector<std::string> args;
            if (*n != '\0') {
                args = {"--threads", n};
            }
            std::string output;
            for (const std::string& a : c.args) {
                if (a.rfind("OUT", 0) == 0) {
                    output = dir.path("o");
                    output.append(a, 3);
                    args.push_back(output);
                } else {
                    args.push_back(a);
                }
            }
            test_support::run_options options;
            options.file_size_limit = c.size_limit;
            const auto r = run_program(args, options);
            const std::string bytes = file_exists(output) ? read_file(output) : "(none)";
            if (*n == '\0') {
                one = r;
                one_out = bytes;
                EXPECT_EQ(r.status, c.size_limit < 0 ? 0 : 1) << r.out;
                continue;
            }
            EXPECT_EQ(r.status, one.status);
            EXPECT_EQ(r.out, one.out);
            EXPECT_TRUE(bytes == one_out) << "the output differs";
        }
    }
}

// ------------------------------------------------------------------ pipes

struct shell_result {
    int status;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `talverno ARGS` with standard input from a pipe fed by `feed` (a file,
// or none), standard output to a pipe drained into a file.
shell_result through_pipes(const temp_dir& dir, const std::string& feed, const std::string& args) {
    const std::string out = dir.path("pipe.out");
    const std::string err = dir.path("pipe.err");
    const std::string status = dir.path("pipe.status");
    const std::string command = "(" + std::string(feed.empty() ? "true" : "cat '" + feed + "'") +
                                " | '" TALVERNO_PROGRAM "' " + args + " 2>'" + err +
                                "'; echo $? >'" + status + "') | cat >'" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return {std::atoi(read_file(status).c_str()), read_file(out), read_file(err)};
}

TEST(AudioFiles, PipesEndToEnd) {
    temp_dir dir;
    const std::string wav = dir.path("in.wav");
    write_audio(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, excerpt());
    const auto ref = raw_path(dir, excerpt(), 0, "20", "M");
    const std::string ref_bytes = samples_to_bytes(ref);

    // WAV in, headerless out: the audio alone on standard output, the texts
    // on standard error, the counter counting the blocks done upwards.
    const auto a = through_pipes(dir, wav, "- - 20 M");
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, ref_bytes);
    EXPECT_NE(a.err.find(" Input file ............ - "), std::string::npos);
    EXPECT_NE(a.err.find("\n blocks ................     0\b\b\b\b\b    1\b\b\b\b\b    2"),
              std::string::npos);
    EXPECT_NE(a.err.find("\b\b\b\b\b  375\n\n ==> FERTIG ! \n\n"), std::string::npos);

    // The same with helper threads.
    const auto threaded = through_pipes(dir, wav, "--threads 4 - - 20 M");
    EXPECT_EQ(threaded.status, 0);
    EXPECT_EQ(threaded.out, a.out);
    EXPECT_EQ(threaded.err, a.err);

    // Headerless in, WAV out to a pipe: a header whose sizes say "unknown"
    // as sox writes it (data 0x7FFFF000, RIFF to match).
    write_file(dir.path("in.raw"), samples_to_bytes(excerpt()));
    const auto b = through_pipes(dir, dir.path("in.raw"), "--format wav - - 20 M");
    EXPECT_EQ(b.status, 0);
    ASSERT_GT(b.out.size(), 44u);
    EXPECT_EQ(b.out.substr(0, 4), "RIFF");
    EXPECT_EQ(b.out.substr(4, 4), std::string("\x24\xf0\xff\x7f", 4));
    EXPECT_EQ(b.out.substr(36, 8), std::string("data\x00\xf0\xff\x7f", 8));
    EXPECT_EQ(b.out.substr(44), ref_bytes);

    // FLAC and AU to a pipe: complete streams that read back as the samples.
    for (const char* format : {"flac", "au"}) {
        SCOPED_TRACE(format);
        const auto c =
            through_pipes(dir, wav, std::string("--quiet --format ") + format + " - - 20 M");
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.err, "");
        const std::string file = dir.path(std::string("piped.") + format);
        write_file(file, c.out);
        const audio got = read_audio(file);
        ASSERT_EQ(got.values.size(), ref.size());
        for (std::size_t i = 0; i < ref.size(); ++i) {
            ASSERT_EQ(got.values[i], ref[i]) << i;
        }
    }

    // What a pipe cannot carry is refused before anything is written.
    write_audio(dir.path("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, excerpt());
    const auto d = through_pipes(dir, dir.path("in.flac"), "- '" + dir.path("o.raw") + "' 20 M");
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.out, " can't read FLAC from a pipe: - (give it as a file) \n");
    const auto e = through_pipes(dir, wav, "--format caf - - 20 M");
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err,
              " can't write caf to a pipe: - (use WAV, AU, FLAC, Ogg, Opus, MP3 or "
              "headerless) \n");

    // An empty pipe gives an empty output.
    const auto f = through_pipes(dir, "", "- - 20 M");
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, "");
}

}  // namespace
