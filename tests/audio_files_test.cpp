// Audio files through the built program: formats, encodings, rates and
// channel counts, with fixtures written here from the bundled sample; the
// refusals; pipes end to end. The headerless path has its own tests.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "audio/sniff.h"
#include "engine/engine.h"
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

// A fixture with a title, which outputs of formats with text chunks carry on.
void write_audio(const std::string& path, int format, int rate, unsigned channels,
                 const std::vector<std::int16_t>& frames) {
    test_support::write_audio(path, format, rate, channels, frames, "Fox and dog");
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
        // Channel by channel against the headerless path, with each channel's seed.
        for (unsigned ch = 0; ch < c.channels; ++ch) {
            SCOPED_TRACE(ch);
            auto input = channel_of(frames, c.channels, ch);
            if ((c.in_format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_U8) {
                for (auto& v : input) {  // what an 8-bit file holds of the sample
                    v = static_cast<std::int16_t>((v >> 8) * 256);
                }
            }
            const auto ref =
                raw_path(dir, input, talverno::engine::channel_seed(0, ch), "20", "M");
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

// libsoxr picks its SIMD engine (other low bits) from the processor, or from its
// variables, unless SOXR_USE_SIMD is 0, which the program sets whatever the user's
// environment says, and it takes other variables that change its arithmetic, which the
// program removes: a double output of --resample has the same bytes under every setting.
TEST(AudioFiles, ResampledBytesDoNotDependOnLibsoxrsVariables) {
    temp_dir dir;
    std::vector<std::int16_t> frames = frames_of(2);
    frames.resize(2 * 32000);  // two seconds
    write_audio(dir.path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 16000, 2, frames);
    const std::vector<std::pair<std::string, std::string>> settings[] = {
        {}, {{"SOXR_USE_SIMD", "1"}}, {{"SOXR_USE_SIMD64", "1"}}, {{"SOXR_USE_SIMD", "0"}},
        {{"SOXR_COEF_INTERP", "2"}}, {{"SOXR_NOSMALLINTOPT", "1"}}};
    std::string first;
    for (const auto& setting : settings) {
        const std::string name = setting.empty() ? "none" : setting[0].first + "=" + setting[0].second;
        SCOPED_TRACE(name);
        test_support::run_options options;
        options.unset = {"SOXR_USE_SIMD", "SOXR_USE_SIMD32", "SOXR_USE_SIMD64", "SOXR_COEF_INTERP",
                         "SOXR_NOSMALLINTOPT"};
        options.env = setting;
        ASSERT_EQ(run_program({"--resample", "--quiet", "--seed", "5", dir.path("in.wav"),
                               dir.path("o.wav"), "10", "M"},
                              options)
                      .status,
                  0);
        const std::string bytes = read_file(dir.path("o.wav"));
        ASSERT_GT(bytes.size(), 32000u * 2 * 8);
        if (first.empty()) {
            first = bytes;
        } else {
            EXPECT_TRUE(bytes == first) << "other bytes than with no variable set";
        }
    }
}

// The bytes of a file's samples as they are stored (A-law and mu-law: one byte a sample,
// the same in every container).
std::string stored_samples(const std::string& path) {
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(sf, nullptr) << path << ": " << sf_strerror(nullptr);
    if (sf == nullptr) {
        return {};
    }
    std::string bytes(static_cast<std::size_t>(info.frames * info.channels), '\0');
    EXPECT_EQ(sf_read_raw(sf, bytes.data(), static_cast<sf_count_t>(bytes.size())),
              static_cast<sf_count_t>(bytes.size()));
    sf_close(sf);
    return bytes;
}

// The samples libsndfile stores when it writes `values` (16-bit scale, as doubles of full
// scale 1) in `format`: what its encoder makes of them.
std::string encoded(const temp_dir& dir, int format, const std::vector<double>& values) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = format;
    const std::string path = dir.path("encoded.wav");
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    if (sf == nullptr) {
        return {};
    }
    std::vector<double> scaled(values);
    for (double& v : scaled) {
        v /= 32768.0;
    }
    EXPECT_EQ(sf_writef_double(sf, scaled.data(), static_cast<sf_count_t>(scaled.size())),
              static_cast<sf_count_t>(scaled.size()));
    sf_close(sf);
    return stored_samples(path);
}

std::size_t clipped_in_report(const std::string& report) {
    const std::size_t at = report.find("\"clipped\":");
    EXPECT_NE(at, std::string::npos) << report;
    return at == std::string::npos ? 0 : std::stoul(report.substr(at + 10));
}

// A-law and µ-law outputs that clip saturate at full scale as every other encoding does
// (libsndfile's encoders index past their tables beyond it), and values within full scale
// are stored as the very bytes libsndfile's encoder makes of them; the clipped count is that of a double
// output of the same job. Every container that holds these encodings.
TEST(AudioFiles, ALawAndMuLawOutputsSaturate) {
    temp_dir dir;
    // A loud input: the excerpt four times louder, saturated; at Q 0 the noise takes many
    // values beyond full scale.
    std::vector<std::int16_t> loud(excerpt().begin(), excerpt().begin() + 24000);
    for (std::int16_t& v : loud) {
        v = static_cast<std::int16_t>(std::clamp(4 * static_cast<int>(v), -32768, 32767));
    }
    const std::pair<const char*, int> containers[] = {
        {"wav", SF_FORMAT_WAV}, {"aiff", SF_FORMAT_AIFF}, {"au", SF_FORMAT_AU},
        {"caf", SF_FORMAT_CAF}, {"w64", SF_FORMAT_W64},   {"rf64", SF_FORMAT_RF64},
        {"sph", SF_FORMAT_NIST}};
    for (const auto& [ext, major] : containers) {
        for (const int codec : {SF_FORMAT_ALAW, SF_FORMAT_ULAW}) {
            SCOPED_TRACE(std::string(ext) + (codec == SF_FORMAT_ALAW ? " A-law" : " mu-law"));
            SF_INFO check{};
            check.samplerate = 48000;
            check.channels = 1;
            check.format = major | codec;
            ASSERT_TRUE(sf_format_check(&check));
            const std::string in = dir.path(std::string("in.") + ext);
            write_audio(in, major | codec, 48000, 1, loud);
            ASSERT_EQ(run_program({"--quiet", "--seed", "9", "--report", dir.path("codec.json"), in,
                                   dir.path(std::string("out.") + ext), "0", "M"})
                          .status,
                      0);
            // The same values through a double output: the values before encoding.
            const audio coded = read_audio(in);
            std::vector<std::int16_t> same(coded.values.begin(), coded.values.end());
            write_audio(dir.path("in-double.wav"), SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 48000, 1,
                        same);
            ASSERT_EQ(run_program({"--quiet", "--seed", "9", "--report", dir.path("double.json"),
                                   dir.path("in-double.wav"), dir.path("out-double.wav"), "0",
                                   "M"})
                          .status,
                      0);
            const std::vector<double> values = read_audio(dir.path("out-double.wav")).values;
            std::vector<double> saturated(values);
            std::size_t beyond = 0;
            for (double& v : saturated) {
                beyond += std::fabs(v) > 32768.0 ? 1 : 0;
                v = std::clamp(v, -32768.0, 32768.0);
            }
            ASSERT_GT(beyond, 1000u);
            const audio got = read_audio(dir.path(std::string("out.") + ext));
            EXPECT_EQ(got.info.format & SF_FORMAT_SUBMASK, codec);
            EXPECT_TRUE(stored_samples(dir.path(std::string("out.") + ext)) ==
                        encoded(dir, SF_FORMAT_WAV | codec, saturated));
            EXPECT_EQ(clipped_in_report(read_file(dir.path("codec.json"))), beyond);
            EXPECT_EQ(clipped_in_report(read_file(dir.path("double.json"))), beyond);
            std::remove(dir.path("codec.json").c_str());
            std::remove(dir.path("double.json").c_str());
        }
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
// often starts with, nor a short run of them.
TEST(AudioFiles, SignaturesDecideTheFormat) {
    using talverno::audio::container;
    using namespace std::string_literals;  // the heads hold zero bytes
    // An MPEG-1 layer III frame header, 128 kbit/s at 48 kHz: frames of 384 bytes.
    const std::string frame_header = "\xFF\xFB\x94\x00"s;
    const std::string frame = frame_header + std::string(380, '\0');
    auto frames = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            s += frame;
        }
        return s;
    };
    // The same at 44.1 kHz: 417 bytes, another rate.
    const std::string other_rate = "\xFF\xFB\x90\x00"s + std::string(413, '\0');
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
        {frames(6) + speech, container::mp3},  // a run of six headers
        {frames(5) + speech, container::none},
        {frames(2) + std::string(600, '\0'), container::none},
        {frames(4), container::mp3},  // a whole file of four frames, ending where they do
        {frames(4) + "x", container::none},
        {frames(3), container::none},
        {frames(3) + other_rate + frames(2) + speech, container::none},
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
    // Such a headerless file is processed as headerless, whatever its name.
    temp_dir dir;
    write_file(dir.path("x.au"), frame_header + speech);
    write_file(dir.path("x.raw"), frame_header + speech);
    ASSERT_EQ(run_program({dir.path("x.au"), dir.path("a.raw"), "20", "M"}).status, 0);
    ASSERT_EQ(run_program({dir.path("x.raw"), dir.path("b.raw"), "20", "M"}).status, 0);
    EXPECT_EQ(read_file(dir.path("a.raw")), read_file(dir.path("b.raw")));
    EXPECT_EQ(read_file(dir.path("a.raw")).size(), speech.size() + 4);
}

// The length of the MPEG-1 layer I frame whose header starts at p (0xFF, then
// 0xFE or 0xFF: what small negative 16-bit samples give), or 0 for none. In
// quiet audio nearly every chance header is of this kind.
std::size_t layer_one_frame(const unsigned char* p, unsigned& rate_index) {
    static constexpr unsigned KBPS[15] = {0,   32,  64,  96,  128, 160, 192, 224,
                                          256, 288, 320, 352, 384, 416, 448};
    static constexpr unsigned RATES[3] = {44100, 48000, 32000};
    const unsigned bitrate = p[2] >> 4;
    rate_index = (p[2] >> 2) & 3;
    if (p[0] != 0xFF || (p[1] & 0xFE) != 0xFE || bitrate == 0 || bitrate == 15 ||
        rate_index == 3) {
        return 0;
    }
    return 4 * (12 * KBPS[bitrate] * 1000 / RATES[rate_index] + ((p[2] >> 1) & 1));
}

// Whether bytes start with two such frames of one rate: what once made a file an MP3.
bool starts_with_two_frames(const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    unsigned first = 0, second = 0;
    const std::size_t length = layer_one_frame(p, first);
    return length != 0 && length + 4 <= bytes.size() && layer_one_frame(p + length, second) != 0 &&
           second == first;
}

// Quiet noise at dbfs: n samples, the rest of a start drawn only when its
// first sample could begin a frame header (most cannot), so that many starts
// are cheap to try. Returns false for a start that could not.
bool noise_start(std::mt19937& rng, double dbfs, std::vector<std::int16_t>& x, std::size_t n) {
    std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, dbfs / 20.0));
    auto sample = [&] {
        return static_cast<std::int16_t>(std::clamp(std::round(noise(rng)), -32768.0, 32767.0));
    };
    x.assign(1, sample());
    const auto u = static_cast<std::uint16_t>(x[0]);
    if ((u & 0xFF) != 0xFF || (u >> 8) < 0xE0) {
        return false;
    }
    while (x.size() < n) {
        x.push_back(sample());
    }
    return true;
}

// Random 16-bit audio of any level is not taken for MP3 (the next test has
// one that starts with two frame headers in a row, as about one quiet file in
// 80,000 does).
TEST(AudioFiles, RandomAudioIsNeverTakenForMp3) {
    using talverno::audio::container;
    std::mt19937 rng(20261225);
    std::vector<std::int16_t> x;
    for (const double dbfs : {-78.0, -72.0, -66.0, -60.0, -54.0, -42.0, -20.0, 0.0}) {
        SCOPED_TRACE(dbfs);
        for (int trial = 0; trial < 20000; ++trial) {
            if (!noise_start(rng, dbfs, x, talverno::audio::SNIFF_BYTES / 2)) {
                continue;
            }
            const std::string bytes = samples_to_bytes(x);
            ASSERT_EQ(talverno::audio::sniff(reinterpret_cast<const unsigned char*>(bytes.data()),
                                             bytes.size()),
                      container::none)
                << "trial " << trial;
        }
    }
}

// A headerless file of quiet noise that starts like two MPEG frames is
// processed as the headerless file it is.
TEST(AudioFiles, QuietNoiseStartingLikeMpegStaysHeaderless) {
    std::mt19937 rng(7);
    std::vector<std::int16_t> x;
    for (long tries = 0;; ++tries) {
        ASSERT_LT(tries, 100000000L);
        if (noise_start(rng, -60.0, x, 150000) && starts_with_two_frames(samples_to_bytes(x))) {
            break;
        }
    }
    temp_dir dir;
    write_file(dir.path("room.raw"), samples_to_bytes(x));
    const auto r = run_program({dir.path("room.raw"), dir.path("out.raw"), "20", "M"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Input format"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir.path("out.raw")).size(), 300000u);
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
         " unknown mode: X (use M, N, S or R) \n"},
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
// Every input encoding into every output format: the input's encoding where
// the format holds it, else 16-bit PCM (a lossy container keeps its codec);
// never a refusal for a pair the rule covers.
struct input_kind {
    const char* name;
    int format;
};

// An input file of every encoding libsndfile writes in the formats read.
const std::vector<input_kind>& every_input_kind() {
    static const std::vector<input_kind> inputs = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
        {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
        {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW},
        {"alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW},
        {"ima.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM},
        {"ms.wav", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM},
        {"gsm.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610},
        {"s8.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8},
        {"pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"alac.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_16},
        {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"opus.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"layer3.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    };
    return inputs;
}

TEST(AudioFiles, EveryInputEncodingIntoEveryOutputFormat) {
    temp_dir dir;
    const std::vector<std::int16_t> speech = excerpt();
    const std::vector<input_kind>& inputs = every_input_kind();
    const char* outputs[] = {"wav", "flac", "aiff", "w64", "rf64", "caf", "au",
                             "ogg", "opus", "mp3", "raw"};
    for (const unsigned channels : {1u, 2u})
    for (const auto& in : inputs) {
        // 0.1 s of speech in each channel.
        const std::vector<std::int16_t> x(speech.begin(), speech.begin() + 4800 * channels);
        SF_INFO can{};
        can.samplerate = 48000;
        can.channels = static_cast<int>(channels);
        can.format = in.format;
        if (!sf_format_check(&can)) {
            continue;  // GSM 6.10 is mono only
        }
        write_audio(dir.path(in.name), in.format, 48000, channels, x);
        // What the input holds, as libsndfile reads it back.
        const audio source = read_audio(dir.path(in.name));
        ASSERT_GT(source.info.frames, 0) << in.name;
        for (const char* ext : outputs) {
            SCOPED_TRACE(std::string(in.name) + " -> " + ext + ", " + std::to_string(channels) +
                         " channels");
            const std::string out = dir.path(std::string("out.") + ext);
            const auto r = run_program({"--quiet", dir.path(in.name), out, "20", "M"});
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, "");
            if (std::string(ext) == "raw") {
                // Headerless: every channel, interleaved, 16-bit.
                EXPECT_EQ(read_file(out).size(),
                          static_cast<std::size_t>(source.info.frames) * channels * 2);
                continue;
            }
            const audio written = read_audio(out);
            EXPECT_EQ(written.info.channels, static_cast<int>(channels));
            EXPECT_EQ(written.info.samplerate, 48000);
            const int in_sub = in.format & SF_FORMAT_SUBMASK;
            const int sub = written.info.format & SF_FORMAT_SUBMASK;
            const std::string e = ext;
            if (e == "ogg" || e == "opus" || e == "mp3") {
                EXPECT_EQ(sub, e == "ogg"    ? SF_FORMAT_VORBIS
                               : e == "opus" ? SF_FORMAT_OPUS
                                             : SF_FORMAT_MPEG_LAYER_III);
            } else {
                const bool kin = (in_sub == SF_FORMAT_PCM_S8 && sub == SF_FORMAT_PCM_U8) ||
                                 (in_sub == SF_FORMAT_PCM_U8 && sub == SF_FORMAT_PCM_S8);
                EXPECT_TRUE(sub == in_sub || kin || sub == SF_FORMAT_PCM_16) << std::hex << sub;
            }
        }
    }
}

// An input of no frames, of every encoding (and an empty headerless file),
// gives in every output format a valid file of no frames with the input's
// channels and rate, or a refusal (status 1) with nothing written.
TEST(AudioFiles, EmptyInputsGiveEmptyOutputsOrARefusal) {
    temp_dir dir;
    const char* outputs[] = {"wav", "flac", "aiff", "aif", "w64", "rf64", "caf", "au",
                             "ogg", "opus", "mp3", "sph", "raw"};
    std::vector<std::pair<std::string, unsigned>> inputs;
    for (const unsigned channels : {1u, 2u}) {
        for (const auto& in : every_input_kind()) {
            SF_INFO can{};
            can.samplerate = 48000;
            can.channels = static_cast<int>(channels);
            can.format = in.format;
            if (!sf_format_check(&can)) {
                continue;
            }
            const std::string name = std::to_string(channels) + "-" + in.name;
            write_audio(dir.path(name), in.format, 48000, channels, {});
            inputs.emplace_back(name, channels);
        }
    }
    write_file(dir.path("empty.raw"), "");
    inputs.emplace_back("empty.raw", 1);
    for (const auto& [name, written_channels] : inputs) {
        // libsndfile writes some encodings with no frames as no bytes at all:
        // an empty headerless input, of one channel.
        const unsigned channels = read_file(dir.path(name)).empty() ? 1 : written_channels;
        for (const char* ext : outputs) {
            SCOPED_TRACE(name + " -> " + ext);
            const std::string out = dir.path(std::string("out.") + ext);
            std::filesystem::remove(out);
            const auto r = run_program({"--quiet", dir.path(name), out, "20", "M"});
            if (r.status != 0) {
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_FALSE(file_exists(out)) << r.out;
                EXPECT_NE(r.out, "");
                continue;
            }
            ASSERT_TRUE(file_exists(out));
            if (std::string(ext) == "raw") {
                EXPECT_EQ(read_file(out), "");
                continue;
            }
            const audio written = read_audio(out);
            EXPECT_EQ(written.info.frames, 0);
            EXPECT_EQ(written.values.size(), 0u);
            EXPECT_EQ(written.info.channels, static_cast<int>(channels));
            EXPECT_EQ(written.info.samplerate, 48000);
        }
    }
}

// A NaN or infinity in a float input is taken as 0: the damage is that one
// sample (before, the rest of the file came out silent), said on the
// console and in the report; at 48 kHz and through the rate round trip.
TEST(AudioFiles, NonFiniteInputValuesAreTakenAsZero) {
    temp_dir dir;
    const auto x = excerpt();
    for (const int rate : {48000, 16000}) {
        SCOPED_TRACE(rate);
        std::vector<float> clean(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            clean[i] = static_cast<float>(x[i] / 32768.0);
        }
        std::vector<float> damaged = clean;
        for (const std::size_t at : {std::size_t{100}, x.size() / 2}) {
            damaged[at] = std::numeric_limits<float>::quiet_NaN();
            clean[at] = 0.0f;
        }
        damaged[x.size() / 3] = std::numeric_limits<float>::infinity();
        clean[x.size() / 3] = 0.0f;
        for (const auto& [name, v] : {std::pair{"clean.wav", &clean}, {"damaged.wav", &damaged}}) {
            SF_INFO info{};
            info.samplerate = rate;
            info.channels = 1;
            info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
            SNDFILE* sf = sf_open(dir.path(name).c_str(), SFM_WRITE, &info);
            ASSERT_NE(sf, nullptr);
            ASSERT_EQ(sf_writef_float(sf, v->data(), static_cast<sf_count_t>(v->size())),
                      static_cast<sf_count_t>(v->size()));
            sf_close(sf);
        }
        const auto a = run_program({"--resample", "--report", dir.path("r.jsonl"),
                                    dir.path("clean.wav"), dir.path("a.wav"), "20", "M"});
        const auto b = run_program({"--resample", "--report", dir.path("r.jsonl"),
                                    dir.path("damaged.wav"), dir.path("b.wav"), "20", "M"});
        ASSERT_EQ(a.status, 0) << a.out;
        ASSERT_EQ(b.status, 0) << b.out;
        EXPECT_EQ(a.out.find("Non-finite"), std::string::npos);
        EXPECT_NE(b.out.find("\n Non-finite input ...... 3 values taken as 0\n"), std::string::npos)
            << b.out;
        const auto wa = read_audio(dir.path("a.wav"));
        const auto wb = read_audio(dir.path("b.wav"));
        ASSERT_EQ(wa.values.size(), x.size());
        EXPECT_TRUE(wa.values == wb.values);
        const std::string report = read_file(dir.path("r.jsonl"));
        EXPECT_NE(report.find("\"nonfinite_inputs\":0,"), std::string::npos) << report;
        EXPECT_NE(report.find("\"nonfinite_inputs\":3,"), std::string::npos) << report;
        std::filesystem::remove(dir.path("r.jsonl"));
    }
}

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
        // The line names where the decoder failed.
        const std::string start =
            " can't read input file: " + dir.path("in.flac") + " (decoding failed after frame ";
        EXPECT_EQ(r.out.substr(0, start.size()), start);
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
        // The four-argument form first, for its bytes and status; then the
        // option form, whose texts (no counter off a terminal, the clipped
        // count) are the same for every thread count.
        std::string four_out;
        int four_status = -1;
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
                four_out = bytes;
                four_status = r.status;
                EXPECT_EQ(r.status, c.size_limit < 0 ? 0 : 1) << r.out;
                continue;
            }
            if (std::string_view(n) == "1") {
                one = r;
                one_out = bytes;
                EXPECT_EQ(r.status, four_status);
                EXPECT_TRUE(bytes == four_out) << "the option form's output differs";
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

// A damaged input is a read error, never a shorter output called success:
// a decoder's error, or fewer frames than the header declares, from a file or
// a pipe; the line names the input and where it ended, and no output appears
// under its name. A length a streaming producer writes as a placeholder is no
// declaration.
TEST(AudioFiles, DamagedInputsAreReadErrors) {
    temp_dir dir;
    const auto x = excerpt();
    write_audio(dir.path("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, x);
    const std::string flac = read_file(dir.path("in.flac"));
    // STREAMINFO's total samples (the low 32 bits in bytes 22 to 25) 4096 too many.
    std::string longer = flac;
    std::uint32_t total = 0;
    for (int i = 22; i < 26; ++i) {
        total = (total << 8) | static_cast<unsigned char>(longer[i]);
    }
    ASSERT_EQ(total, x.size());
    total += 4096;
    for (int i = 25; i >= 22; --i, total >>= 8) {
        longer[i] = static_cast<char>(total & 0xff);
    }
    write_file(dir.path("longer.flac"), longer);
    // A damaged byte in the first audio frame.
    std::string damaged = flac;
    damaged[flac.size() / 8] = static_cast<char>(damaged[flac.size() / 8] ^ 0x55);
    write_file(dir.path("damaged.flac"), damaged);
    // A WAV cut in the middle, as a producer that stops early sends it, and
    // the same with the placeholder length of a producer that streams.
    write_audio(dir.path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, x);
    const std::string wav = read_file(dir.path("in.wav"));
    const std::size_t data = wav.find("data") + 8;  // the samples start here
    ASSERT_GT(data, 8u);
    write_file(dir.path("cut.wav"), wav.substr(0, data + 2 * 10000));
    std::string streamed = wav.substr(0, data + 2 * 10000);
    for (const std::size_t at : {std::size_t{4}, data - 4}) {
        const std::uint32_t size = at == 4 ? 0x7FFFF000u + static_cast<std::uint32_t>(data - 8)
                                           : 0x7FFFF000u;
        for (int i = 0; i < 4; ++i) {
            streamed[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
        }
    }
    write_file(dir.path("streamed.wav"), streamed);

    struct damage_case {
        const char* name;
        std::string input;  // a file, or through a pipe when piped
        bool piped;
        std::string text;  // the console text; "" for a complete run
        bool prefix_only;  // text is the line's start
    };
    const std::string frames = std::to_string(x.size());
    const std::vector<damage_case> cases = {
        {"frames missing", dir.path("longer.flac"), false,
         " can't read input file: " + dir.path("longer.flac") + " (it ends at frame " + frames +
             " of the " + std::to_string(x.size() + 4096) + " its header declares) \n",
         false},
        {"a damaged frame", dir.path("damaged.flac"), false,
         " can't read input file: " + dir.path("damaged.flac") + " (", true},
        // libsndfile reads a pipe in blocks: it may stop short of the last frames.
        {"a WAV cut short on a pipe", dir.path("cut.wav"), true,
         " can't read input file: - (it ends at frame ", true},
        {"a streamed WAV's placeholder length", dir.path("streamed.wav"), true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* out : {"out.wav", "out.raw"}) {
            std::filesystem::remove(dir.path(out));
            int status = 0;
            std::string text;
            if (c.piped) {
                const auto r = through_pipes(dir, c.input,
                                             std::string("--quiet - '") + dir.path(out) + "' 20 M");
                status = r.status;
                text = r.out;
            } else {
                const auto r = run_program({"--quiet", c.input, dir.path(out), "20", "M"});
                status = r.status;
                text = r.out;
            }
            if (c.text.empty()) {
                EXPECT_EQ(status, 0) << text;
                EXPECT_TRUE(file_exists(dir.path(out)));
                continue;
            }
            EXPECT_EQ(status, 1);
            if (c.prefix_only) {
                EXPECT_EQ(text.substr(0, c.text.size()), c.text);
            } else {
                EXPECT_EQ(text, c.text);
            }
            if (std::string(out) == "out.wav") {
                EXPECT_FALSE(file_exists(dir.path(out))) << out;
            }
        }
    }
}

// The program on `in` (a file, or through a pipe) over an existing output:
// a refusal or read error whose line names the input and starts its reason
// with `reason`, the output left as it was.
void expect_read_error(const temp_dir& dir, const std::string& in, const std::string& reason,
                       bool through_a_pipe = true) {
    const std::string old_output = "the old output";
    for (const bool piped : {false, true}) {
        if (piped && !through_a_pipe) {
            continue;
        }
        for (const char* out : {"out.wav", "out.raw"}) {
            SCOPED_TRACE(std::string(piped ? "pipe to " : "file to ") + out);
            write_file(dir.path(out), old_output);
            int status = 0;
            std::string text;
            if (piped) {
                const auto r =
                    through_pipes(dir, in, std::string("--quiet - '") + dir.path(out) + "' 20 M");
                status = r.status;
                text = r.out;
            } else {
                const auto r = run_program({"--quiet", in, dir.path(out), "20", "M"});
                status = r.status;
                text = r.out;
            }
            EXPECT_EQ(status, 1) << text;
            // Found before the output is opened (a file, or a pipe's first
            // bytes): the input is refused; else a read error.
            const std::string name = piped ? "-" : in;
            EXPECT_TRUE(text.rfind(" can't read audio file: " + name + " (" + reason, 0) == 0 ||
                        text.rfind(" can't read input file: " + name + " (" + reason, 0) == 0)
                << text;
            EXPECT_EQ(read_file(dir.path(out)), old_output);
        }
    }
}

// Where each MPEG audio frame of an MP3 file starts (MPEG-1 layer III, as
// libsndfile writes it at 48 kHz, perhaps with an ID3v1 tag at the end).
std::vector<std::size_t> mp3_frames(const std::string& bytes) {
    static constexpr unsigned KBPS[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
        const auto b2 = static_cast<unsigned char>(bytes[at + 2]);
        if (static_cast<unsigned char>(bytes[at]) != 0xFF || (b1 & 0xFE) != 0xFA ||
            ((b2 >> 2) & 3) != 1 || (b2 >> 4) == 0 || (b2 >> 4) == 15) {
            break;
        }
        starts.push_back(at);
        at += 144 * KBPS[b2 >> 4] * 1000 / 48000 + ((b2 >> 1) & 1);
    }
    EXPECT_TRUE(at == bytes.size() || (at + 128 == bytes.size() && bytes.compare(at, 3, "TAG") == 0))
        << at << " of " << bytes.size();
    return starts;
}

// An Ogg stream (Vorbis, Opus) that is cut, has a page whose checksum fails
// or lacks a page, and an MP3 stream with a damaged frame header or cut
// inside a frame, are read errors, from a file or a pipe: libsndfile's
// decoders would pass over the damage and stop where the bytes stop. The
// line names the input and the damage; an existing output stays as it was.
TEST(AudioFiles, DamagedOggAndMp3StreamsAreReadErrors) {
    temp_dir dir;
    std::vector<std::int16_t> x = excerpt();
    x.insert(x.end(), excerpt().begin(), excerpt().end());  // four seconds: many pages
    for (const auto& [codec, format] :
         {std::pair{"vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
          std::pair{"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS}}) {
        SCOPED_TRACE(codec);
        const std::string sound_name = dir.path(std::string(codec) + ".ogg");
        write_audio(sound_name, format, 48000, 1, x);
        const std::string sound = read_file(sound_name);
        std::vector<std::size_t> pages;  // where each page starts
        for (std::size_t at = sound.find("OggS"); at != std::string::npos;
             at = sound.find("OggS", at + 4)) {
            pages.push_back(at);
        }
        ASSERT_GT(pages.size(), 6u);
        const std::size_t middle = pages[pages.size() / 2];
        const std::size_t next = pages[pages.size() / 2 + 1];
        std::string flipped = sound;
        flipped[(middle + next) / 2] = static_cast<char>(flipped[(middle + next) / 2] ^ 0x20);
        const std::pair<const char*, std::string> damaged[] = {
            {"cut at 40 %", sound.substr(0, sound.size() * 40 / 100)},
            {"cut at 85 %", sound.substr(0, sound.size() * 85 / 100)},
            {"cut after a whole page", sound.substr(0, next)},
            {"a page's checksum fails", flipped},
            {"a page missing", sound.substr(0, middle) + sound.substr(next)},
        };
        for (const auto& [damage, bytes] : damaged) {
            SCOPED_TRACE(damage);
            write_file(dir.path("damaged.ogg"), bytes);
            expect_read_error(dir, dir.path("damaged.ogg"), "the Ogg stream is damaged: ");
        }
        // The sound stream reads whole, from a file and from a pipe.
        EXPECT_EQ(run_program({"--quiet", sound_name, dir.path("out.wav"), "20", "M"}).status, 0);
        EXPECT_EQ(through_pipes(dir, sound_name, "--quiet - '" + dir.path("out.raw") + "' 20 M").status,
                  0);
        EXPECT_EQ(read_file(dir.path("out.raw")).size(), 2 * x.size());
    }

    write_audio(dir.path("in.mp3"), SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 48000, 1, x);
    const std::string mp3 = read_file(dir.path("in.mp3"));
    const std::vector<std::size_t> frames = mp3_frames(mp3);
    ASSERT_GT(frames.size(), 100u);
    struct mp3_case {
        const char* name;
        std::string bytes;
        const char* reason;  // null: it reads whole (damage that cannot be seen)
    };
    std::string sync = mp3;
    sync[frames[2]] = 0;  // the sync byte of frame 3 (the first is the encoder's header)
    std::string late_sync = mp3;
    late_sync[frames[frames.size() / 2] + 1] = 0;
    std::string audio_data = mp3;
    audio_data[frames[60] + 100] = static_cast<char>(audio_data[frames[60] + 100] ^ 0x55);
    const mp3_case cases[] = {
        {"the sync byte of frame 3", sync,
         "the MP3 stream is damaged: no frame where frame 2 should be, at byte "},
        {"a frame header in the middle", late_sync, "the MP3 stream is damaged: no frame where"},
        {"cut inside a frame", mp3.substr(0, frames[frames.size() / 3] + 50), ""},
        {"cut inside the last frame", mp3.substr(0, frames.back() + 50), ""},
        {"a damaged byte of a frame's audio data", audio_data, nullptr},
    };
    for (const mp3_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.path("damaged.mp3"), c.bytes);
        // libsndfile 1.2.0's MP3 reader reads a byte before its buffer on any
        // MP3 stream from a pipe (AddressSanitizer stops it there): pipes
        // only in the other builds.
        bool pipe = true;
#if defined(__SANITIZE_ADDRESS__)
        pipe = false;
#endif
        if (c.reason != nullptr) {
            expect_read_error(dir, dir.path("damaged.mp3"), c.reason, pipe);
        } else {
            EXPECT_EQ(run_program({"--quiet", dir.path("damaged.mp3"), dir.path("out.raw"), "20", "M"})
                          .status,
                      0);
        }
    }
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

    // The same with helper threads: the option form's texts (no counter on
    // a pipe) are those of one thread.
    const auto single = through_pipes(dir, wav, "--threads 1 - - 20 M");
    const auto threaded = through_pipes(dir, wav, "--threads 4 - - 20 M");
    EXPECT_EQ(threaded.status, 0);
    EXPECT_EQ(threaded.out, a.out);
    EXPECT_EQ(single.out, a.out);
    EXPECT_EQ(threaded.err, single.err);
    EXPECT_EQ(single.err.find('\b'), std::string::npos) << single.err;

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
