// libsndfile through the buffers of large reads and writes (audio/sf_virtual.h):
// for every format, the same bytes written and the same frames read as
// libsndfile gives on a descriptor of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/sf_virtual.h"
#include "tests/support.h"

namespace {

using talverno::audio::block_reader;
using talverno::audio::block_writer;
using test_support::read_file;
using test_support::temp_dir;

struct format_case {
    const char* name;
    int format;
    bool same_bytes;  // false: the encoder's bytes vary from run to run (Ogg serials)
};

const std::vector<format_case> FORMATS = {
    {"wav16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
    {"wav24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, true},
    {"wavfloat", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
    {"wavexdouble", SF_FORMAT_WAVEX | SF_FORMAT_DOUBLE, true},
    {"aiff16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true},
    {"aifffloat", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, true},
    {"caffloat", SF_FORMAT_CAF | SF_FORMAT_FLOAT, true},
    {"w64float", SF_FORMAT_W64 | SF_FORMAT_FLOAT, true},
    {"rf64float", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, false},  // a PEAK chunk with the time
    {"aufloat", SF_FORMAT_AU | SF_FORMAT_FLOAT, true},
    {"nist16", SF_FORMAT_NIST | SF_FORMAT_PCM_16, true},
    {"aulaw", SF_FORMAT_AU | SF_FORMAT_ULAW, true},
    {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
    {"vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, false},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true},
};

constexpr int RATE = 48000;
constexpr int CHANNELS = 2;

// Frames of a chirp at three quarters of full scale, long enough for
// several of the buffers' blocks.
std::vector<double> test_frames(std::size_t frames) {
    std::vector<double> v(frames * CHANNELS);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < v.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = 0.75 * (static_cast<double>(x >> 8) / 8388608.0 - 1.0);
    }
    return v;
}

// Writes frames in calls of varied sizes; false on any failure.
bool write_frames(SNDFILE* sf, const std::vector<double>& v) {
    if (sf == nullptr) {
        return false;
    }
    sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    bool ok = true;
    const std::size_t frames = v.size() / CHANNELS;
    for (std::size_t at = 0, step = 1; at < frames; step = step * 7 % 9973 + 1) {
        const std::size_t n = std::min(step, frames - at);
        ok = sf_writef_double(sf, v.data() + at * CHANNELS, static_cast<sf_count_t>(n)) ==
                 static_cast<sf_count_t>(n) &&
             ok;
        at += n;
    }
    return sf_close(sf) == 0 && ok;
}

// Every frame of the file, read in calls of varied sizes, and then again
// from a seek back to a third of it.
std::vector<double> read_frames(SNDFILE* sf, SF_INFO& info) {
    std::vector<double> v;
    if (sf == nullptr) {
        return v;
    }
    std::vector<double> chunk(20000 * static_cast<std::size_t>(info.channels));
    for (std::size_t step = 3;; step = step * 5 % 19997 + 1) {
        const sf_count_t got = sf_readf_double(sf, chunk.data(), static_cast<sf_count_t>(step));
        if (got <= 0) {
            break;
        }
        v.insert(v.end(), chunk.begin(), chunk.begin() + got * info.channels);
    }
    if (info.seekable && sf_seek(sf, info.frames / 3, SEEK_SET) >= 0) {
        const sf_count_t got = sf_readf_double(sf, chunk.data(), 20000);
        if (got > 0) {
            v.insert(v.end(), chunk.begin(), chunk.begin() + got * info.channels);
        }
    }
    sf_close(sf);
    return v;
}

TEST(LibsndfileBlocks, EveryFormatWritesAndReadsAsOnADescriptor) {
    temp_dir dir;
    const std::vector<double> frames = test_frames(100000);  // 800 KB of doubles
    for (const auto& c : FORMATS) {
        SCOPED_TRACE(c.name);
        SF_INFO probe{RATE * 0, RATE, CHANNELS, c.format, 0, 0};
        probe.frames = 0;
        if (sf_format_check(&probe) == SF_FALSE) {
            ADD_FAILURE() << "not writable here";
            continue;
        }
        const std::string direct = dir.path(std::string(c.name) + ".direct");
        const std::string blocks = dir.path(std::string(c.name) + ".blocks");
        {
            const int fd = ::open(direct.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            SF_INFO info{0, RATE, CHANNELS, c.format, 0, 0};
            ASSERT_TRUE(write_frames(sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE), frames));
        }
        {
            const int fd = ::open(blocks.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            SF_INFO info{0, RATE, CHANNELS, c.format, 0, 0};
            block_writer w;
            ASSERT_TRUE(write_frames(w.open(info, fd), frames));
            EXPECT_TRUE(w.finish());
            ::close(fd);
        }
        if (c.same_bytes) {
            EXPECT_TRUE(read_file(direct) == read_file(blocks));
        }
        // Both files read back alike, on a descriptor and through the buffer.
        for (const std::string& path : {direct, blocks}) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            SF_INFO a{};
            const std::vector<double> plain =
                read_frames(sf_open_fd(::dup(fd), SFM_READ, &a, SF_TRUE), a);
            SF_INFO b{};
            block_reader r;
            const std::vector<double> through = read_frames(r.open(b, fd), b);
            ::close(fd);
            EXPECT_GT(plain.size(), frames.size() / 2);
            EXPECT_TRUE(plain == through);
            EXPECT_EQ(a.frames, b.frames);
            EXPECT_EQ(a.format, b.format);
            EXPECT_EQ(r.failure(), "");
        }
    }
}

}  // namespace
