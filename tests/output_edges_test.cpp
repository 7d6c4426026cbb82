// Outputs at the edges, through the built program: every channel of a
// headerless output, outputs replaced whole (or written where they are),
// symbolic and hard links, empty inputs, the same bytes on every run, what
// goes to a pipe, and output names that name a format.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/support.h"

#ifndef TALVERNO_PROGRAM
#error "TALVERNO_PROGRAM must name the built program"
#endif

namespace {

using test_support::bytes_to_samples;
using test_support::file_exists;
using test_support::random_samples;
using test_support::read_file;
using test_support::run_program;
using test_support::samples_to_bytes;
using test_support::temp_dir;
using test_support::write_file;

using test_support::write_audio;

// What libsndfile reads of a file: its format and frames, or the reason it
// cannot.
struct decoded {
    bool ok = false;
    std::string reason;
    SF_INFO info{};
    std::vector<short> values;  // interleaved
};

decoded decode(const std::string& path) {
    decoded d;
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &d.info);
    if (sf == nullptr) {
        d.reason = sf_strerror(nullptr);
        return d;
    }
    std::vector<short> chunk(4096 * static_cast<std::size_t>(d.info.channels));
    for (sf_count_t n; (n = sf_readf_short(sf, chunk.data(), 4096)) > 0;) {
        d.values.insert(d.values.end(), chunk.begin(), chunk.begin() + n * d.info.channels);
    }
    sf_close(sf);
    d.ok = true;
    return d;
}

// Runs a shell command line; its exit status.
int shell(const std::string& command) {
    const int ws = std::system(command.c_str());
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000;
}

// Names of the entries of a folder that are not in `known`.
std::vector<std::string> leftovers(const std::string& folder,
                                   const std::vector<std::string>& known) {
    std::vector<std::string> extra;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        bool listed = false;
        for (const std::string& k : known) {
            listed = listed || k == name;
        }
        if (!listed) {
            extra.push_back(name);
        }
    }
    return extra;
}

// ------------------------------------------------------------ channels

// A headerless output of an input with several channels holds every frame,
// every channel interleaved, for the exact length: channel c as the
// headerless path gives it alone with channel c's seed. Single-file and batch.
TEST(OutputEdges, HeaderlessOutputHoldsEveryChannel) {
    temp_dir dir;
    const std::size_t frames = 57600 + 77;  // not a whole number of blocks
    for (const unsigned channels : {2u, 6u}) {
        std::vector<std::int16_t> v(frames * channels);
        std::vector<std::vector<std::int16_t>> alone(channels);
        for (unsigned c = 0; c < channels; ++c) {
            alone[c] = random_samples(frames, 100 + c, 8000);
            for (std::size_t i = 0; i < frames; ++i) {
                v[i * channels + c] = alone[c][i];
            }
        }
        const std::string in = dir.path("in" + std::to_string(channels) + ".wav");
        write_audio(in, (channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_16,
                    48000, channels, v);
        for (const char* mode : {"M", "N", "S"}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, mode " + mode);
            const std::string out = dir.path("o.raw");
            const auto r = run_program({"--quiet", in, out, "20", mode});
            ASSERT_EQ(r.status, 0) << r.out;
            const auto got = bytes_to_samples(read_file(out));
            ASSERT_EQ(got.size(), frames * channels);
            for (unsigned c = 0; c < channels; ++c) {
                SCOPED_TRACE(c);
                write_file(dir.path("ch.raw"), samples_to_bytes(alone[c]));
                ASSERT_EQ(run_program({"--seed", std::to_string(talverno::engine::channel_seed(0, c)),
                                       dir.path("ch.raw"),
                                       dir.path("ch-out.raw"), "20", mode})
                              .status,
                          0);
                const auto want = bytes_to_samples(read_file(dir.path("ch-out.raw")));
                std::size_t wrong = 0;
                for (std::size_t i = 0; i < frames; ++i) {
                    wrong += got[i * channels + c] != want[i] ? 1 : 0;
                }
                EXPECT_EQ(wrong, 0u);
            }
            // A batch row gives the same bytes.
            write_file(dir.path("m.csv"),
                       "input,output,q,mode\n" + in + "," + dir.path("b.raw") + ",20," + mode + "\n");
            const auto b = run_program({"--batch", dir.path("m.csv")});
            ASSERT_EQ(b.status, 0) << b.out;
            EXPECT_TRUE(read_file(dir.path("b.raw")) == read_file(out));
        }
    }
}


// ------------------------------------------------------- replaced whole

// A FLAC cut short: its header opens, its body fails part way.
std::string truncated_flac(const temp_dir& dir) {
    const std::string path = dir.path("cut.flac");
    write_audio(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, random_samples(96000, 5, 8000));
    const std::string bytes = read_file(path);
    write_file(path, bytes.substr(0, bytes.size() * 3 / 5));
    return path;
}

// A run that fails after its output was opened leaves an existing output as
// it was, with its permissions, whatever the output's format: every output
// but the four-argument form's headerless-to-headerless one is written beside
// its name and renamed. Single-file and batch.
TEST(OutputEdges, FailedRunLeavesTheOutputAsItWas) {
    temp_dir dir;
    const std::string cut = truncated_flac(dir);
    write_file(dir.path("in.raw"), samples_to_bytes(random_samples(96000, 6, 8000)));
    struct failing_case {
        const char* name;
        std::vector<std::string> args;  // OUT: the output
        const char* output;             // its file name
        long long size_limit;           // RLIMIT_FSIZE of the run, or -1
    };
    const std::vector<failing_case> cases = {
        {"damaged FLAC to headerless", {cut, "OUT", "20", "M"}, "out.raw", -1},
        {"damaged FLAC to a name without extension", {cut, "OUT", "20", "M"}, "out", -1},
        {"damaged FLAC, --format raw", {"--format", "raw", cut, "OUT", "20", "M"}, "out.wav", -1},
        {"damaged FLAC, option form", {"--seed", "3", cut, "OUT", "20", "M"}, "out.pcm", -1},
        {"damaged FLAC to WAV", {cut, "OUT", "20", "M"}, "out.wav", -1},
        {"damaged FLAC to FLAC", {cut, "OUT", "20", "M"}, "out.flac", -1},
        {"headerless, option form, the write fails",
         {"--seed", "1", dir.path("in.raw"), "OUT", "20", "M"},
         "out.raw",
         50000},
        {"headerless to WAV, the write fails", {dir.path("in.raw"), "OUT", "20", "M"}, "out.wav",
         50000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.path(c.output);
        write_file(out, "old output");
        ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
        std::vector<std::string> args;
        for (const std::string& a : c.args) {
            args.push_back(a == "OUT" ? out : a);
        }
        test_support::run_options options;
        options.file_size_limit = c.size_limit;
        const auto r = run_program(args, options);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(read_file(out), "old output");
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(leftovers(dir.path(""), {"cut.flac", "in.raw", c.output}),
                  std::vector<std::string>{});
        std::filesystem::remove(out);
    }
    // A batch row as well.
    write_file(dir.path("out.raw"), "old output");
    write_file(dir.path("m.csv"), "input,output,q,mode\n" + cut + "," + dir.path("out.raw") +
                                      ",20,M\n");
    const auto b = run_program({"--batch", dir.path("m.csv")});
    EXPECT_EQ(b.status, 1) << b.out;
    EXPECT_EQ(read_file(dir.path("out.raw")), "old output");
    // The four-argument form writes a headerless output where it is: what was
    // written before the failure stays (its contract).
    write_file(dir.path("out.raw"), "old output");
    test_support::run_options limited;
    limited.file_size_limit = 50000;
    const auto original =
        run_program({dir.path("in.raw"), dir.path("out.raw"), "20", "M"}, limited);
    EXPECT_EQ(original.status, 1);
    EXPECT_EQ(read_file(dir.path("out.raw")).size(), 50000u);
}

// A device or a named pipe is written where it is, never replaced by a
// file: single-file and batch, headerless and WAV.
TEST(OutputEdges, DevicesAndNamedPipesAreWrittenWhereTheyAre) {
    temp_dir dir;
    write_audio(dir.path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1,
                random_samples(48000, 7, 8000));
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (const bool batch : {false, true}) {
        for (const char* format : {"raw", "wav"}) {
            SCOPED_TRACE(std::string(format) + (batch ? ", batch" : ""));
            const std::string got = dir.path("drained");
            // A reader that gives up if nothing ever writes the pipe.
            const std::string reader = "timeout 30 cat '" + fifo + "' > '" + got + "' &";
            std::string command = reader + " '" TALVERNO_PROGRAM "' --quiet --format " + format;
            if (batch) {
                write_file(dir.path("m.csv"),
                           "input,output,q,mode\n" + dir.path("in.wav") + "," + fifo + ",20,M\n");
                command += " --batch '" + dir.path("m.csv") + "'";
            } else {
                command += " '" + dir.path("in.wav") + "' '" + fifo + "' 20 M";
            }
            command += " >/dev/null; s=$?; wait; exit $s";
            EXPECT_EQ(shell(command), 0);
            struct stat st {};
            ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            const std::size_t want = std::string(format) == "raw" ? 96000u : 96044u;
            EXPECT_EQ(read_file(got).size(), want);
        }
    }
    // /dev/null stays the device it is.
    const auto r = run_program({"--quiet", dir.path("in.wav"), "/dev/null", "20", "M"});
    EXPECT_EQ(r.status, 0) << r.out;
    struct stat null_info {};
    ASSERT_EQ(::stat("/dev/null", &null_info), 0);
    EXPECT_TRUE(S_ISCHR(null_info.st_mode));
}

// Through a symbolic link, the file it names gets the new content and the
// link stays a link; also for a link in another folder, a relative one, a
// chain and one whose file does not exist yet. A hard-linked output is
// replaced by a new file: its other names keep the old content.
TEST(OutputEdges, LinksToTheOutput) {
    temp_dir dir;
    write_audio(dir.path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2,
                random_samples(2 * 24000, 8, 8000));
    std::filesystem::create_directory(dir.path("real"));
    std::filesystem::create_directory(dir.path("links"));
    for (const char* ext : {".raw", ".wav"}) {
        // What a plain output of that name holds.
        const std::string plain = dir.path(std::string("plain") + ext);
        ASSERT_EQ(run_program({"--quiet", dir.path("in.wav"), plain, "20", "M"}).status, 0);
        const std::string want = read_file(plain);
        struct link_case {
            const char* name;
            std::string link;         // the output's name
            std::string points_to;    // what the link says
            std::string file;         // the file it leads to
            bool existing;            // whether that file exists before the run
        };
        const std::string target = dir.path(std::string("real/t") + ext);
        const std::vector<link_case> cases = {
            {"absolute", dir.path(std::string("links/a") + ext), target, target, true},
            {"relative", dir.path(std::string("links/r") + ext), std::string("../real/t") + ext,
             target, true},
            {"dangling", dir.path(std::string("links/d") + ext),
             std::string("../real/new") + ext, dir.path(std::string("real/new") + ext), false},
            {"chain", dir.path(std::string("links/c") + ext), std::string("a") + ext, target,
             true},
        };
        for (const bool batch : {false, true}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ext + (batch ? ", batch" : ""));
                std::filesystem::remove(c.file);
                if (c.existing) {
                    write_file(c.file, "old output");
                }
                std::filesystem::remove(c.link);
                ASSERT_EQ(::symlink(c.points_to.c_str(), c.link.c_str()), 0);
                if (std::string(c.name) == "chain") {
                    std::filesystem::remove(dir.path(std::string("links/a") + ext));
                    ASSERT_EQ(::symlink(target.c_str(), dir.path(std::string("links/a") + ext).c_str()), 0);
                }
                int status = -1;
                if (batch) {
                    write_file(dir.path("m.csv"),
                               "input,output,q,mode\n" + dir.path("in.wav") + "," + c.link + ",20,M\n");
                    status = run_program({"--quiet", "--batch", dir.path("m.csv")}).status;
                } else {
                    status = run_program({"--quiet", dir.path("in.wav"), c.link, "20", "M"}).status;
                }
                EXPECT_EQ(status, 0);
                struct stat st {};
                ASSERT_EQ(::lstat(c.link.c_str(), &st), 0);
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                EXPECT_EQ(std::filesystem::read_symlink(c.link).string(), c.points_to);
                ASSERT_TRUE(file_exists(c.file));
                EXPECT_TRUE(read_file(c.file) == want);
                EXPECT_EQ(leftovers(dir.path("links"), {"a.raw", "r.raw", "d.raw", "c.raw", "a.wav",
                                                        "r.wav", "d.wav", "c.wav"}),
                          std::vector<std::string>{});
                EXPECT_EQ(leftovers(dir.path("real"),
                                    {"t.raw", "t.wav", "new.raw", "new.wav"}),
                          std::vector<std::string>{});
            }
        }
        // A hard link: the output's name gets a new file.
        for (const bool batch : {false, true}) {
            SCOPED_TRACE(std::string("hard link") + ext + (batch ? ", batch" : ""));
            const std::string out = dir.path(std::string("h") + ext);
            const std::string other = dir.path(std::string("h-other") + ext);
            std::filesystem::remove(out);
            std::filesystem::remove(other);
            write_file(out, "old output");
            ASSERT_EQ(::link(out.c_str(), other.c_str()), 0);
            int status = -1;
            if (batch) {
                write_file(dir.path("m.csv"),
                           "input,output,q,mode\n" + dir.path("in.wav") + "," + out + ",20,M\n");
                status = run_program({"--quiet", "--batch", dir.path("m.csv")}).status;
            } else {
                status = run_program({"--quiet", dir.path("in.wav"), out, "20", "M"}).status;
            }
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(read_file(out) == want);
            EXPECT_EQ(read_file(other), "old output");
        }
    }
}


// ------------------------------------------------------------- formats

// The output formats by name, and the libsndfile format each is read back as.
struct output_kind {
    const char* ext;
    int major;  // libsndfile major format of the file written; 0: headerless
};

const std::vector<output_kind>& output_kinds() {
    static const std::vector<output_kind> kinds = {
        {"wav", SF_FORMAT_WAV},   {"flac", SF_FORMAT_FLAC}, {"aiff", SF_FORMAT_AIFF},
        {"w64", SF_FORMAT_W64},   {"rf64", SF_FORMAT_RF64}, {"caf", SF_FORMAT_CAF},
        {"au", SF_FORMAT_AU},     {"ogg", SF_FORMAT_OGG},   {"opus", SF_FORMAT_OGG},
        {"mp3", SF_FORMAT_MPEG},  {"sph", SF_FORMAT_NIST},  {"raw", 0},
    };
    return kinds;
}

// An input without audio gives, in every output format, a file libsndfile
// reads back (status 0), or a refusal with status 1 that leaves an existing
// output as it was; never an unreadable file with status 0. The same to a
// pipe: status 1 there, and nothing went out.
TEST(OutputEdges, EmptyInputGivesAReadableFileOrARefusal) {
    temp_dir dir;
    write_audio(dir.path("empty.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, {});
    for (const auto& k : output_kinds()) {
        SCOPED_TRACE(k.ext);
        const std::string out = dir.path(std::string("o.") + k.ext);
        write_file(out, "old output");
        const auto r = run_program({"--quiet", dir.path("empty.wav"), out, "20", "M"});
        if (r.status == 0) {
            if (k.major != 0) {
                const decoded d = decode(out);
                EXPECT_TRUE(d.ok) << d.reason;
                EXPECT_EQ(d.values.size(), 0u);
            } else {
                EXPECT_EQ(read_file(out), "");
            }
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(read_file(out), "old output");
            EXPECT_NE(r.out.find(" can't write output file: " + out), std::string::npos) << r.out;
        }
        if (std::string(k.ext) == "sph" || std::string(k.ext) == "raw" ||
            std::string(k.ext) == "aiff" || std::string(k.ext) == "w64" ||
            std::string(k.ext) == "rf64" || std::string(k.ext) == "caf") {
            continue;  // not to a pipe
        }
        const std::string piped = dir.path("piped");
        const std::string status_file = dir.path("status");
        ASSERT_EQ(shell("('" TALVERNO_PROGRAM "' --quiet --format " + std::string(k.ext) + " '" +
                        dir.path("empty.wav") + "' - 20 M 2>/dev/null; echo $? >'" + status_file +
                        "') | cat > '" + piped + "'"),
                  0);
        const int status = std::atoi(read_file(status_file).c_str());
        const std::string bytes = read_file(piped);
        if (status != 0 || k.major == 0) {
            EXPECT_EQ(status == 0 ? 0 : 1, status);
            EXPECT_EQ(bytes, "");
        } else {
            const std::string copy = dir.path(std::string("piped.") + k.ext);
            write_file(copy, bytes);
            const decoded d = decode(copy);
            EXPECT_TRUE(d.ok) << "an unreadable stream went out: " << d.reason;
        }
    }
}

// Two runs of one job give the same bytes, for every output format and
// float encodings (whose PEAK chunk would hold the time), to a file and to a
// pipe; the runs are more than a second apart. Ogg streams decode.
TEST(OutputEdges, TwoRunsGiveTheSameBytes) {
    temp_dir dir;
    const auto x = random_samples(2 * 48000, 9, 8000);
    write_audio(dir.path("in16.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, x);
    write_audio(dir.path("float.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, x);
    write_audio(dir.path("double.aiff"), SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, 48000, 2, x);
    std::vector<std::pair<std::string, std::string>> jobs;  // input, output extension
    for (const char* in : {"in16.wav", "float.wav", "double.aiff"}) {
        for (const auto& k : output_kinds()) {
            jobs.emplace_back(in, k.ext);
        }
    }
    auto run_all = [&](const std::string& tag) {
        for (const auto& [in, ext] : jobs) {
            const std::string out = dir.path(tag + "-" + in + "." + ext);
            EXPECT_EQ(run_program({"--quiet", dir.path(in), out, "20", "M"}).status, 0) << out;
            if (ext == "wav" || ext == "flac" || ext == "au" || ext == "ogg" || ext == "opus" ||
                ext == "mp3" || ext == "raw") {
                EXPECT_EQ(shell("'" TALVERNO_PROGRAM "' --quiet --format " + ext + " '" +
                                dir.path(in) + "' - 20 M | cat > '" + out + ".piped'"),
                          0);
            }
        }
    };
    run_all("a");
    ::sleep(1);
    ::usleep(100000);
    run_all("b");
    for (const auto& [in, ext] : jobs) {
        SCOPED_TRACE(in + " to " + ext);
        for (const char* suffix : {"", ".piped"}) {
            const std::string a = dir.path("a-" + in + "." + ext + suffix);
            if (!file_exists(a)) {
                continue;
            }
            EXPECT_TRUE(read_file(a) == read_file(dir.path("b-" + in + "." + ext + suffix)))
                << "the bytes differ" << suffix;
        }
        if (ext == "ogg" || ext == "opus") {
            for (const char* suffix : {"", ".piped"}) {
                const std::string copy = dir.path("copy." + ext);
                write_file(copy, read_file(dir.path("a-" + in + "." + ext + suffix)));
                const decoded d = decode(copy);
                EXPECT_TRUE(d.ok) << d.reason;
                EXPECT_EQ(d.values.size(), x.size());
            }
        }
    }
    // Other conditions of one input get Ogg streams of their own serial
    // number (chained, they stay apart).
    ASSERT_EQ(run_program({"--quiet", dir.path("in16.wav"), dir.path("q30.ogg"), "30", "M"}).status,
              0);
    EXPECT_NE(read_file(dir.path("q30.ogg")).substr(14, 4),
              read_file(dir.path("a-in16.wav.ogg")).substr(14, 4));
}

// What goes to a pipe reads back with sox detecting the type from the
// bytes (its first read sees the header with audio after it), without
// warnings, every sample; MP3, which sox does not detect from its content,
// with -t mp3; Opus, which this sox does not read, through libsndfile.
TEST(OutputEdges, SoxReadsEveryPipeFormat) {
    if (shell("command -v sox >/dev/null") != 0) {
        GTEST_SKIP() << "sox is not installed (tools/install_deps.sh installs it)";
    }
    temp_dir dir;
    const std::size_t frames = 3 * 48000 + 123;
    write_audio(dir.path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1,
                random_samples(frames, 10, 8000));
    write_audio(dir.path("in2.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2,
                random_samples(2 * frames, 11, 8000));
    for (const char* in : {"in.wav", "in2.wav"}) {
        for (const char* format : {"wav", "au", "flac", "ogg", "mp3"}) {
            SCOPED_TRACE(std::string(in) + " as " + format);
            const std::string err = dir.path("sox.err");
            const std::string type = std::string(format) == "mp3" ? "-t mp3 " : "";
            const int status = shell("'" TALVERNO_PROGRAM "' --quiet --format " +
                                     std::string(format) + " '" + dir.path(in) + "' - 20 M | sox " +
                                     type + "- -n stat 2>'" + err + "'");
            if (std::string(format) == "mp3" && shell("sox -h 2>&1 | grep -qw mp3") != 0) {
                continue;  // this sox has no MP3 reader (libsox-fmt-mp3)
            }
            EXPECT_EQ(status, 0);
            const std::string text = read_file(err);
            EXPECT_EQ(text.find("FAIL"), std::string::npos) << text;
            if (std::string(format) != "au") {
                // sox warns of every AU header of 24 bytes, the smallest
                // the format allows and what libsndfile writes to files too.
                EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
            }
            if (std::string(format) != "mp3" && std::string(format) != "ogg") {
                const unsigned channels = std::string(in) == "in2.wav" ? 2 : 1;
                const std::size_t at = text.find("Samples read:");
                ASSERT_NE(at, std::string::npos) << text;
                EXPECT_EQ(std::stoul(text.substr(at + 13)), frames * channels)
                    << text;
            }
        }
    }
    // Opus through libsndfile.
    ASSERT_EQ(shell("'" TALVERNO_PROGRAM "' --quiet --format opus '" + dir.path("in.wav") +
                    "' - 20 M | cat > '" + dir.path("piped.opus") + "'"),
              0);
    const decoded d = decode(dir.path("piped.opus"));
    EXPECT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.values.size(), frames);
}

// An output named after a format is written in it: NIST SPHERE from its
// extension, also from --conditions on a NIST input (whose outputs take
// the input's extension), and the other names of formats; a name of a
// format this program does not write is refused, nothing written.
TEST(OutputEdges, OutputNamedAfterAFormatIsInIt) {
    temp_dir dir;
    const auto x = random_samples(24000, 12, 8000);
    write_audio(dir.path("in.sph"), SF_FORMAT_NIST | SF_FORMAT_PCM_16, 48000, 1, x);
    write_audio(dir.path("in.au"), SF_FORMAT_AU | SF_FORMAT_PCM_16, 48000, 1, x);
    std::filesystem::rename(dir.path("in.au"), dir.path("in.snd"));
    struct named_case {
        std::string output;
        int major;  // 0: refused
    };
    const std::vector<named_case> cases = {
        {"o.sph", SF_FORMAT_NIST}, {"o.NIST", SF_FORMAT_NIST}, {"o.snd", SF_FORMAT_AU},
        {"o.aifc", SF_FORMAT_AIFF}, {"o.oga", SF_FORMAT_OGG}, {"o.voc", 0},
        {"o.m4a", 0}, {"o.paf", 0}, {"o.htk", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto r = run_program({"--quiet", dir.path("in.sph"), dir.path(c.output), "20", "M"});
        if (c.major == 0) {
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(file_exists(dir.path(c.output)));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out;
        const decoded d = decode(dir.path(c.output));
        ASSERT_TRUE(d.ok) << d.reason;
        EXPECT_EQ(d.info.format & SF_FORMAT_TYPEMASK, c.major);
        EXPECT_EQ(d.values.size(), x.size());
    }
    const auto r = run_program({"--quiet", "--conditions", "20", dir.path("in.sph"),
                                dir.path("in.snd"), "--out-dir", dir.path("c"), "--mode", "M"});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const auto& [name, major] : std::vector<std::pair<std::string, int>>{
             {"c/in_Q20_M.sph", SF_FORMAT_NIST}, {"c/in_Q20_M.snd", SF_FORMAT_AU}}) {
        SCOPED_TRACE(name);
        const decoded d = decode(dir.path(name));
        ASSERT_TRUE(d.ok) << d.reason;
        EXPECT_EQ(d.info.format & SF_FORMAT_TYPEMASK, major);
        EXPECT_EQ(d.values.size(), x.size());
    }
}

}  // namespace
