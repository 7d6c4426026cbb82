// Batch runs of the built program: outputs against single-file runs, jobs,
// failing rows, bad manifests, interruption and resumption, shards, the
// report and condition sets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "talverno/talverno.hpp"
#include "tests/support.h"

#ifndef TALVERNO_BIN
#error "TALVERNO_BIN must name the built program"
#endif

namespace {

using test_support::file_exists;
using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

// prefix, i and suffix as one name ("o" 7 ".raw": "o7.raw").
std::string numbered(const std::string& prefix, long i, const char* suffix) {
    // The index is appended as plain decimal with no padding or separator, so o1 and o10 are
    // distinct names but don't sort in numeric order. Tests that map a name back to its row parse
    // the digits out again.
    std::string s = prefix;
    s += std::to_string(i);
    s += suffix;
    return s;
}

using test_support::run_result;
using test_support::started_program;

// The fixture gives each test its own scratch folder, in which inputs, manifests, outputs and the
// captured streams of the program all live. Tests that take a snapshot of the whole folder with
// tree() therefore see the files of run() and single_file() too, and have to allow for them.
class Batch : public ::testing::Test {
protected:
    // The counter gives each run its own prefix (run1, run2 and so on) for the files that
    // started_program keeps beside the test's data. A test that compares the folder before and
    // after a run must count or filter out names that begin with "run".
    run_result run(const std::vector<std::string>& args, const std::string& stdin_text = "") {
        started_program c(args, stdin_text, dir.path(numbered("run", ++runs_, "")));
        return c.wait();
    }
    // A headerless input of n samples, pseudo-random speech-like levels.
    std::string input(const std::string& name, std::size_t n, std::uint32_t seed) {
        // The file is bare 16-bit samples, so it holds 2 * n bytes: 4800 samples make 9600 bytes.
        // The program is given no header to read a rate from, and the tests treat such a file as
        // 48 kHz mono.
        const std::string p = dir.path(name);
        write_file(p, test_support::samples_to_bytes(test_support::random_samples(n, seed, 8000)));
        return p;
    }
    // Runs the program in its form for one file, without --seed, and returns the bytes it wrote.
    // These are the reference that batch outputs are held against. The check is an EXPECT because
    // an ASSERT cannot be used in a function that returns a value; after a failed run the read
    // still happens and the comparison in the caller fails as well.
    std::string single_file(const std::string& in, const std::string& q, const std::string& mode) {
        const std::string out = dir.path(numbered("single", ++runs_, ".raw"));
        const auto r = test_support::run_program({in, out, q, mode});
        EXPECT_EQ(r.status, 0);
        return read_file(out);
    }
    // Every file below root, relative, with its contents.
    std::map<std::string, std::string> tree(const std::string& root) {
        // Folders are entered with the text "<dir>", so an empty folder that should not be there
        // changes the map too. The map is ordered by name, which lets two trees be compared with
        // ==. The root must exist: the iterator throws on a missing folder, so callers that expect
        // no output folder list its parent instead.
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            const std::string rel = std::filesystem::relative(e.path(), root).string();
            files[rel] = e.is_regular_file() ? read_file(e.path().string()) : "<dir>";
        }
        return files;
    }
    std::string last_line(const std::string& text) {
        // Trailing newlines go first, as otherwise the last line of "a\nb\n" would be the empty
        // text after the final newline instead of "b". A text without a newline comes back whole.
        std::string t = text;
        while (!t.empty() && t.back() == '\n') {
            t.pop_back();
        }
        return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
    }
    // Each line has to be a complete JSON value by itself. A torn, interleaved or empty line makes
    // the parser throw, which fails the test, so reading the report also checks that concurrent
    // rows did not mix their records.
    std::vector<nlohmann::json> report(const std::string& path) {
        std::vector<nlohmann::json> lines;
        std::istringstream s(read_file(path));
        for (std::string line; std::getline(s, line);) {
            lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }
    temp_dir dir;
    // Shared by run() and single_file(), and raised before each use, so no two calls in a test
    // reuse a scratch name.
    int runs_ = 0;
};

// The stream's output for a whole headerless file: the program's output
// for seed 0, and for other seeds what a row with that seed must give.
std::string stream_output(const std::string& in_bytes, double q, char mode, std::uint32_t seed) {
    auto samples = test_support::bytes_to_samples(in_bytes);
    talverno::Stream s(static_cast<float>(q), mode, seed);
    // Input and output are the same buffer, so the samples are processed in place, in one call
    // over the whole file. The result is what the program must produce however it cuts the file
    // into blocks.
    s.process(std::span<const std::int16_t>(samples), std::span<std::int16_t>(samples));
    return test_support::samples_to_bytes(samples);
}

// An audio file of n frames of pseudo-random speech-like levels.
void write_audio(const std::string& path, int format, int rate, int channels, std::size_t n,
                 std::uint32_t seed) {
    // n counts frames, so n * c interleaved samples are made: 24000 stereo frames take 48000
    // samples.
    const auto c = static_cast<unsigned>(channels);
    test_support::write_audio(path, format, rate, c, test_support::random_samples(n * c, seed, 8000));
}

// Named for the thread-sanitizer build, which runs the tests of threads.
TEST_F(Batch, RowsGiveTheSingleFileOutputsWhateverTheThreads) {
    // A length of 96017 samples is no multiple of a second, so the end of the input does not fall
    // on a round boundary.
    const std::string a = input("a.raw", 48000 * 2 + 17, 1);
    const std::string b = input("b.raw", 48000 / 2, 2);
    write_file(dir.path("empty.raw"), "");
    write_audio(dir.path("w.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 30000, 3);
    write_audio(dir.path("f.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, 20000, 4);
    write_audio(dir.path("low.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 16000, 5);
    write_audio(dir.path("st.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 24000, 6);
    struct row_case {
        std::string input, output, q, mode, seed;
    };
    // Each row varies how values are written as well as the audio: lower-case modes, a negative
    // and a fractional Q, an exponent written with d, no seed, and 4294967295, the largest 32-bit
    // seed. The row's text goes unchanged to the single-file run further down, so both forms must
    // read it alike.
    const std::vector<row_case> rows = {
        {a, "r1.raw", "20", "M", ""},
        {a, "r2.raw", "7.5", "m", ""},
        {b, "r3.raw", "-10", "M", "1"},
        {b, "r4.raw", "0", "N", "4294967295"},
        {a, "r5.raw", "1d1", "S", ""},
        {dir.path("empty.raw"), "r6.raw", "20", "M", ""},
        {dir.path("w.wav"), "w1.wav", "20", "M", ""},
        {dir.path("w.wav"), "w2.flac", "12.5", "N", "77"},  // WAV into FLAC
        {dir.path("f.flac"), "f1.flac", "30", "M", "5"},
        {dir.path("low.wav"), "low1.wav", "20", "M", ""},  // 16 kHz, resampled
        {dir.path("low.wav"), "low2.wav", "5", "M", "2"},
        {dir.path("st.wav"), "st1.wav", "15", "M", "8"},  // stereo
        {dir.path("st.wav"), "st2.raw", "15", "N", ""},   // stereo into headerless
    };
    std::string manifest = "input,output,q,mode,seed,comment\n";
    for (const auto& r : rows) {
        // The quoted comment holds a comma. A reader that split on each comma would find seven
        // fields under a header of six, so the row is accepted only if quotes are honoured and the
        // extra column is put up with.
        manifest += r.input + ",out/" + r.output + "," + r.q + "," + r.mode + "," + r.seed +
                    ",\"any, text\"\n";
    }
    write_file(dir.path("m.csv"), manifest);
    std::map<std::string, std::string> first;
    for (const char* jobs : {"1", "8"}) {
        // The outputs of the run with one job must be gone before the run with eight. Otherwise a
        // file the second run failed to write would still be found and would match.
        std::filesystem::remove_all(dir.path("out"));
        // Outputs relative to where the program runs.
        const std::string cwd = std::filesystem::current_path().string();
        // The manifest names its outputs as "out/...", and the child inherits the working folder
        // of the test. The old folder is restored before the first ASSERT, because a failing
        // ASSERT leaves the test at once and later tests would run from the wrong place.
        std::filesystem::current_path(dir.path(""));
        const auto r = run({"--batch", dir.path("m.csv"), "--resample", "--jobs", jobs});
        std::filesystem::current_path(cwd);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "13 rows succeeded, 0 failed, 0 skipped\n");
        EXPECT_EQ(r.err, "");  // no progress line off a terminal
        const auto files = tree(dir.path("out"));
        // The output folder is flat here, so the number of entries equals the number of rows, 13.
        // One leftover temporary file or subfolder would make it 14.
        EXPECT_EQ(files.size(), rows.size());  // nothing else: no partial files
        // The first pass, with one job, is kept as the reference, and the second must match it
        // byte for byte. The order in which threads finish rows must not reach the outputs.
        if (first.empty()) {
            first = files;
        } else {
            EXPECT_EQ(files, first) << "--jobs " << jobs;
        }
    }
    for (const auto& r : rows) {
        const std::string single = dir.path("single-" + r.output);
        // The single run gets --resample like the batch, as the two 16 kHz rows need it. --seed is
        // passed only when the manifest gave one, so an empty seed field is compared with the
        // program's default seed.
        std::vector<std::string> args = {"--resample", "--quiet"};
        if (!r.seed.empty()) {
            args.insert(args.end(), {"--seed", r.seed});
        }
        args.insert(args.end(), {r.input, single, r.q, r.mode});
        ASSERT_EQ(test_support::run_program(args).status, 0) << r.output;
        // Keys in the map are relative to the output folder, so the bare output name finds the
        // file. A missing one reads as empty text here instead of throwing.
        EXPECT_EQ(first[r.output], read_file(single)) << r.output;
    }
    // The seeds matter: the same row without its seed differs.
    EXPECT_NE(first["r3.raw"], single_file(b, "-10", "M"));
}

TEST_F(Batch, ManifestFromStandardInput) {
    const std::string a = input("a.raw", 4800, 3);
    // The name "-" takes the manifest from standard input. Its lines end in CR LF, so a carriage
    // return left on the last field would turn the mode into "N\r" and the row would be refused.
    const auto r = run({"--batch", "-"}, "input,output,q,mode\r\n" + a + "," + dir.path("o.raw") +
                                             ",15,N\r\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir.path("o.raw")), single_file(a, "15", "N"));
}

TEST_F(Batch, FailingRowsAreReportedAndTheOthersGoOn) {
    // Seven rows, of which the first and the sixth can succeed. Good rows stand on both sides of
    // the bad ones, so the test shows that a failure stops neither the rows before it nor those
    // after it.
    const std::string a = input("a.raw", 9600, 4);
    write_file(dir.path("not-a-folder"), "");
    write_file(dir.path("kept.raw"), "earlier result");
    const std::string missing = dir.path("missing.raw");
    const std::string low = dir.path("low16k.wav");
    write_audio(low, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 1600, 15);
    const std::string manifest =
        "input,output,q,mode\n" +
        a + "," + dir.path("good1.raw") + ",20,M\n" +
        missing + "," + dir.path("kept.raw") + ",20,M\n" +                 // row 2
        a + "," + dir.path("q.raw") + ",1e39,M\n" +                         // row 3
        a + "," + dir.path("not-a-folder/x.raw") + ",20,M\n" +              // row 4
        a + "," + a + ",20,M\n" +                                           // row 5
        a + "," + dir.path("good2.raw") + ",5,N\n" +
        low + "," + dir.path("low.wav") + ",20,M\n";                       // row 7
    write_file(dir.path("m.csv"), manifest);
    const auto before = read_file(a);
    const auto r = run({"--batch", dir.path("m.csv"), "--jobs", "3"});
    EXPECT_EQ(r.status, 1);
    // Each failure: its row and the single-file form's text.
    const auto text = [&](std::vector<std::string> args) {
        std::string t = test_support::run_program(args).out;
        return t.substr(1, t.size() - 3);  // without " " and " \n"
    };
    // The reference runs write to x.raw or x.wav instead of the row's own output, so they cannot
    // disturb kept.raw or the other files examined below. Row 5 has to name the input as its
    // output, because that is the failure. Rows run on three threads, so each line is searched for
    // anywhere in the output.
    for (const std::string& expected : {
             "manifest row 2 (line 3): " + text({missing, dir.path("x.raw"), "20", "M"}),
             "manifest row 3 (line 4): " + text({a, dir.path("x.raw"), "1e39", "M"}),
             "manifest row 4 (line 5): can't open output file: " + dir.path("not-a-folder/x.raw"),
             "manifest row 5 (line 6): " + text({a, a, "20", "M"}),
             "manifest row 7 (line 8): " + text({low, dir.path("x.wav"), "20", "M"}),
         }) {
        EXPECT_NE(r.out.find(expected + "\n"), std::string::npos) << expected << "\n" << r.out;
    }
    EXPECT_EQ(last_line(r.out), "2 rows succeeded, 5 failed, 0 skipped");
    EXPECT_EQ(read_file(dir.path("good1.raw")), single_file(a, "20", "M"));
    EXPECT_EQ(read_file(dir.path("good2.raw")), single_file(a, "5", "N"));
    // A row whose input cannot be opened must leave an older output as it was, which means the
    // output cannot be truncated before the input has been opened.
    EXPECT_EQ(read_file(dir.path("kept.raw")), "earlier result");
    EXPECT_EQ(read_file(a), before);
    EXPECT_FALSE(file_exists(dir.path("q.raw")));
    // Temporary outputs carry "partial" in their names. The whole scratch folder is searched, as
    // outputs in this test lie directly in it.
    for (const auto& [name, bytes] : tree(dir.path(""))) {
        EXPECT_EQ(name.find("partial"), std::string::npos) << name;
    }
}

// Threads that cannot be started (a process limit): a batch makes do with
// the workers it got, or, with none to sync its outputs, stops before any
// row; never an abort that leaves partial files.
TEST_F(Batch, RunsWithTheWorkersItCanStart) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the shim cannot be preloaded ahead of AddressSanitizer";
#endif
    std::string manifest = "input,output,q,mode\n";
    std::vector<std::string> inputs;
    for (int i = 0; i < 12; ++i) {
        // Lengths run from 4800 to 4811 samples and seeds from 30 to 41, so all outputs differ. A
        // row that got another row's audio would fail the comparison.
        inputs.push_back(input(numbered("in", i, ".raw"), 4800 + i, 30 + i));
        manifest += inputs.back() + "," + dir.path(numbered("out/o", i, ".raw")) + ",15,M\n";
    }
    write_file(dir.path("m.csv"), manifest);
    // Threads the program starts before its rows: the signal watcher, then
    // the commit threads (at least one), then the row workers.
    for (const char* allowed : {"0", "1", "2", "3", "6"}) {
        SCOPED_TRACE(std::string("threads allowed: ") + allowed);
        std::filesystem::remove_all(dir.path("out"));
        test_support::run_options options;
        // The limit is imposed from outside: a preloaded library refuses further threads, and the
        // environment tells it how many to let through. The program under test is the ordinary
        // build.
        options.env = {{"LD_PRELOAD", TALVERNO_THREAD_SHIM}, {"TALVERNO_THREADS_ALLOWED", allowed}};
        const auto r = test_support::run_program({"--batch", dir.path("m.csv"), "--jobs", "4"}, options);
        // Lists the parent folder, not "out", because in the refused cases "out" must not exist
        // and tree() would throw on it.
        const auto files = tree(dir.path(""));
        for (const auto& [name, bytes] : files) {
            EXPECT_EQ(name.find("partial"), std::string::npos) << name;
        }
        // This compares text, which orders the single digits used here correctly. A value such as
        // "10" would sort before "2" and land in the wrong branch, so longer values need a numeric
        // comparison.
        if (std::string(allowed) < "2") {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "can't start a thread\n");
            // Even the output folder is absent, which shows that the threads are started before
            // anything is created for the rows.
            EXPECT_FALSE(file_exists(dir.path("out")));
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(last_line(r.out), "12 rows succeeded, 0 failed, 0 skipped");
            for (int i = 0; i < 12; ++i) {
                EXPECT_EQ(read_file(dir.path(numbered("out/o", i, ".raw"))),
                          single_file(inputs[static_cast<std::size_t>(i)], "15", "M"));
            }
        }
    }
}

// Standard output a pipe nobody reads any more (`talverno --batch m.csv |
// head -1`): the rows still complete, no partial file is left, and the
// status tells that a row failed.
TEST_F(Batch, RowsCompleteWhenNobodyReadsTheirLines) {
    std::string manifest = "input,output,q,mode\n";
    std::vector<std::string> inputs;
    for (int i = 0; i < 30; ++i) {
        // Every third input is missing: each such row prints a line.
        inputs.push_back(i % 3 == 0 ? dir.path(numbered("missing", i, ".raw"))
                                    : input(numbered("in", i, ".raw"), 4800, 50 + i));
        manifest += inputs.back() + "," + dir.path(numbered("out/o", i, ".raw")) + ",20,M\n";
    }
    write_file(dir.path("m.csv"), manifest);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);  // the reader is gone before the first line
    // Pending output is flushed before the fork, so that the child does not start with a copy of
    // the test's buffered text.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        // exec_program comes back only if the program could not be started. The child then leaves
        // through _exit, which skips the exit handlers and buffers inherited from the test
        // process, and the status 127 fails the check below.
        test_support::exec_program({"--batch", dir.path("m.csv"), "--jobs", "3"});
        ::_exit(127);
    }
    ::close(ends[1]);
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. This
    // check fails if the program lets that happen instead of handling the failed write.
    ASSERT_TRUE(WIFEXITED(ws)) << "ended by signal " << WTERMSIG(ws);
    EXPECT_EQ(WEXITSTATUS(ws), 1);
    for (const auto& [name, bytes] : tree(dir.path(""))) {
        EXPECT_EQ(name.find("partial"), std::string::npos) << name;
    }
    // The row's status line was lost, but its result must not be: rows with an input have their
    // full output, and rows without one have left no file.
    for (int i = 0; i < 30; ++i) {
        const std::string out = dir.path(numbered("out/o", i, ".raw"));
        if (i % 3 == 0) {
            EXPECT_FALSE(file_exists(out));
        } else {
            EXPECT_EQ(read_file(out), single_file(inputs[static_cast<std::size_t>(i)], "20", "M"));
        }
    }
}

TEST_F(Batch, BadManifestTouchesNothing) {
    const std::string a = input("a.raw", 4800, 5);
    const std::string b = input("b.raw", 4800, 6);
    write_file(dir.path("old.raw"), "old");
    // Rows 2 to 5 each have one problem: Q with a unit, an output already used by row 1, an output
    // that is the input of other rows, and an unknown mode. Row 1 is valid by itself, and the test
    // requires that it isn't run either.
    const std::string manifest = "input,output,q,mode\n" +
                                 a + "," + dir.path("new/o1.raw") + ",20,M\n" +
                                 a + "," + dir.path("old.raw") + ",20 dB,M\n" +  // row 2: Q
                                 b + "," + dir.path("new/o1.raw") + ",10,M\n" +  // row 3: twice
                                 a + "," + b + ",10,M\n" +                       // row 4: an input
                                 b + "," + dir.path("old.raw") + ",10,Z\n";      // row 5: mode
    write_file(dir.path("m.csv"), manifest);
    const auto before = tree(dir.path(""));
    const auto r = run({"--batch", dir.path("m.csv")});
    EXPECT_EQ(r.status, 1);
    // run() writes into the same folder that is being compared, which accounts for exactly three
    // new entries. A new folder or a partial file would raise the count further, and the loop
    // below then checks that the old contents are unchanged.
    EXPECT_EQ(tree(dir.path("")).size(), before.size() + 3);  // only the run's scratch files
    for (const auto& [name, bytes] : before) {
        EXPECT_EQ(read_file(dir.path(name)), bytes) << name;
    }
    EXPECT_FALSE(file_exists(dir.path("new")));
    // The texts are searched for separately, so the order in which problems are printed is not
    // fixed by this test. For rows 3 and 4 only the start of the message is checked.
    for (const char* row : {"manifest row 2 (line 3): Q is not a decimal number: \"20 dB\"",
                            "manifest row 5 (line 6): unknown mode",
                            "manifest row 3 (line 4): output ", "manifest row 4 (line 5): output "}) {
        EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
    }
    EXPECT_EQ(last_line(r.out), "4 problems; nothing was run, no file was written");

    // A report over a row's input (here through a link) or output.
    ::symlink(a.c_str(), dir.path("a-link.raw").c_str());
    write_file(dir.path("good.csv"), "input,output,q,mode\n" + a + "," + dir.path("new/o1.raw") +
                                         ",20,M\n");
    // Neither spelling equals the path in the manifest as text. The first reaches the input
    // through a symbolic link. The second names the output by way of a folder that does not exist
    // yet, so it can be recognised only by tidying the path, not by looking up a file.
    for (const std::string& report : {dir.path("a-link.raw"), dir.path("new/../new/o1.raw")}) {
        const auto r2 = run({"--batch", dir.path("good.csv"), "--report", report});
        EXPECT_EQ(r2.status, 1);
        // rfind with position 0 can match at the start alone, so this tests that the output begins
        // with the message.
        EXPECT_EQ(r2.out.rfind("--report " + report + " is the ", 0), 0u) << r2.out;
        EXPECT_EQ(last_line(r2.out), "1 problem; nothing was run, no file was written");
        EXPECT_EQ(read_file(a), before.at("a.raw"));
        EXPECT_FALSE(file_exists(dir.path("new")));
    }
}

// Interleaved 16-bit frames of an audio file, and its channel count.
std::vector<std::int16_t> read_audio(const std::string& path, int& channels) {
    // libsndfile requires the structure to be zeroed before a file is opened for reading, except
    // for headerless formats, where the caller fills it in.
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf == nullptr) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return {};
    }
    // info.frames counts one sample per channel, so the buffer needs frames * channels values,
    // while sf_readf_short takes its count in frames. On a file that cannot be opened the function
    // records a failure, returns nothing and leaves the channel count as the caller set it.
    std::vector<std::int16_t> v(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(sf, v.data(), info.frames);
    sf_close(sf);
    channels = info.channels;
    return v;
}

// The samples of an output, headerless or WAV.
std::vector<std::int16_t> output_samples(const std::string& path) {
    // The name decides the reading: ".wav" goes through libsndfile and other names are taken as
    // bare 16-bit samples. The size is tested first so that the subtraction cannot wrap on a short
    // name. Comparing samples lets one expectation serve both kinds of file.
    if (path.size() > 4 && path.substr(path.size() - 4) == ".wav") {
        int channels = 0;
        return read_audio(path, channels);
    }
    return test_support::bytes_to_samples(read_file(path));
}

// The manifest is never a row's output nor the report (links and hard links
// included, and a manifest on standard input): refused before anything is
// touched, the manifest as it was.
TEST_F(Batch, ManifestIsNeitherARowsOutputNorTheReport) {
    const std::string a = input("a.raw", 4800, 9);
    const std::string m = dir.path("m.csv");
    ::symlink(m.c_str(), dir.path("m-link.csv").c_str());
    struct refusal {
        const char* what;
        std::string output;  // row 1's output
        std::string report;  // or ""
        bool from_stdin;     // the manifest on standard input (a file)
        std::string problem;
    };
    const std::string stdin_file = dir.path("stdin.in");  // child() puts standard input there
    // Each case gives one more way to reach the manifest's file: the same path, a symbolic link, a
    // hard link, or the file that standard input was opened from. A hard link has a path of its
    // own and no link to follow, so comparing resolved names would miss it; the file's identity is
    // needed.
    const std::vector<refusal> cases = {
        {"output, same name", m, "", false, "manifest row 1 (line 2): output " + m + " is the manifest"},
        {"output, through a link", dir.path("m-link.csv"), "", false,
         "manifest row 1 (line 2): output " + dir.path("m-link.csv") + " is the manifest"},
        {"output, a hard link", dir.path("m-hard.csv"), "", false,
         "manifest row 1 (line 2): output " + dir.path("m-hard.csv") + " is the manifest"},
        {"output, standard input's file", stdin_file, "", true,
         "manifest row 1 (line 2): output " + stdin_file + " is the manifest"},
        {"report, same name", dir.path("o.raw"), m, false, "--report " + m + " is the manifest"},
        {"report, through a link", dir.path("o.raw"), dir.path("m-link.csv"), false,
         "--report " + dir.path("m-link.csv") + " is the manifest"},
        {"report, a hard link", dir.path("o.raw"), dir.path("m-hard.csv"), false,
         "--report " + dir.path("m-hard.csv") + " is the manifest"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = "input,output,q,mode\n" + a + "," + c.output + ",20,M\n";
        // The old hard link has to go first, because link() fails if the name exists. The manifest
        // is then written with this case's output and linked again, so both names lead to the same
        // file in each case.
        std::remove(dir.path("m-hard.csv").c_str());
        write_file(m, text);
        ASSERT_EQ(::link(m.c_str(), dir.path("m-hard.csv").c_str()), 0);
        std::vector<std::string> args = {"--batch", c.from_stdin ? "-" : m};
        if (!c.report.empty()) {
            args.insert(args.end(), {"--report", c.report});
        }
        // started_program is used directly, not through run(), because the case on standard input
        // must know the file's name in advance: the prefix "stdin" puts it at stdin.in. The text
        // is supplied in each case, so the check of that file below holds for all of them.
        started_program run_it(args, text, dir.path("stdin"));
        const auto r = run_it.wait();
        EXPECT_EQ(r.status, 1);
        // The whole output is compared, so one extra problem or a line from a row that ran would
        // fail the case.
        EXPECT_EQ(r.out, c.problem + "\n1 problem; nothing was run, no file was written\n");
        EXPECT_EQ(read_file(m), text);
        EXPECT_EQ(read_file(stdin_file), text);
        EXPECT_FALSE(file_exists(dir.path("o.raw")));
    }
}

TEST_F(Batch, InterruptedRunLeavesOnlyCompleteFilesAndSkipExistingFinishesIt) {
    // Rows long enough that the kill finds rows being written and most rows
    // not started. Under AddressSanitizer a row takes over ten times as long,
    // so a second of input gives rows still longer than five seconds do in
    // the other builds.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t SECONDS = 1;
#else
    constexpr std::size_t SECONDS = 5;
#endif
    const std::string a = input("a.raw", 48000 * SECONDS, 7);
    // The rows share one input and differ in their seed, so each has its own expected samples. A
    // complete file stored under another row's name would be caught.
    constexpr int ROWS = 150;
    // Even rows headerless, odd rows WAV: both kinds of output file.
    auto output = [](int i) { return numbered("o", i, i % 2 == 0 ? ".raw" : ".wav"); };
    std::string manifest = "input,output,q,mode,seed\n";
    for (int i = 0; i < ROWS; ++i) {
        manifest += a + "," + dir.path("out/" + output(i)) + ",20,M," + std::to_string(i) + "\n";
    }
    write_file(dir.path("m.csv"), manifest);
    const std::string in_bytes = read_file(a);
    // The expected samples come straight from the library with the row's index as its seed, which
    // spares a program run for each file that is checked.
    auto expected = [&](int i) {
        return test_support::bytes_to_samples(
            stream_output(in_bytes, 20, 'M', static_cast<std::uint32_t>(i)));
    };
    // SIGINT can be caught, so the program has the chance to remove its temporary files. SIGKILL
    // cannot, so what it leaves shows whether output names ever stand for unfinished data.
    for (int sig : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGKILL");
        std::filesystem::remove_all(dir.path("out"));
        started_program c({"--batch", dir.path("m.csv"), "--jobs", "2", "--report", dir.path("r.jsonl")},
                "", dir.path("interrupted"));
        // Kill it once the first outputs are there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waits for the output of the second row, so at least one final name exists when the
        // signal is sent. The deadline of 60 seconds keeps a program that produces nothing from
        // hanging the test.
        while (!file_exists(dir.path("out/o1.wav")) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        c.kill(sig);
        const auto killed = c.wait();
        // wait() gives an end by signal as 1000 plus its number: 1002 for SIGINT and 1009 for
        // SIGKILL. The program must therefore end by the signal even when it has tidied up, and
        // not with an ordinary exit status.
        EXPECT_EQ(killed.status, 1000 + sig);
        auto files = tree(dir.path("out"));
        // If all rows had finished before the signal, the rest would prove nothing about
        // interruption, so the test stops here with a message that says so.
        ASSERT_LT(files.size(), static_cast<std::size_t>(ROWS)) << "the run ended before the kill";
        std::size_t complete = 0;
        for (const auto& [name, bytes] : files) {
            if (name.find("partial") != std::string::npos) {
                // Only a killed process leaves a partial file, never under an output name.
                EXPECT_EQ(sig, SIGKILL) << name;
                continue;
            }
            // stoi stops at the first character that is no digit: "o12.raw" without its first
            // letter gives 12. Building the name again from 12 then confirms the extension that
            // belongs to an even row.
            const int i = std::stoi(name.substr(1));
            EXPECT_EQ(name, output(i));
            EXPECT_EQ(output_samples(dir.path("out/" + name)), expected(i)) << name;
            ++complete;
        }
        EXPECT_GE(complete, 1u);
        const auto resumed = run({"--batch", dir.path("m.csv"), "--skip-existing"});
        ASSERT_EQ(resumed.status, 0) << resumed.out;
        // Complete files are skipped and the rest are done again: with 7 complete files the
        // summary must be "143 rows succeeded, 0 failed, 7 skipped". A partial file counted as
        // existing would upset these numbers.
        EXPECT_EQ(resumed.out, std::to_string(ROWS - complete) + " rows succeeded, 0 failed, " +
                                   std::to_string(complete) + " skipped\n");
        files = tree(dir.path("out"));
        EXPECT_EQ(files.size(), static_cast<std::size_t>(ROWS));  // the partial files are gone
        // A step of 37 checks rows 0, 37, 74, 111 and 148, which include both headerless and WAV
        // outputs, without computing all 150 again.
        for (int i = 0; i < ROWS; i += 37) {
            EXPECT_EQ(output_samples(dir.path("out/" + output(i))), expected(i)) << i;
        }
    }
}

// Two batch runs writing one folder at once (a run started twice, or two
// manifests naming the same outputs): each final file is one run's complete
// result, both runs succeed, and no partial file is left.
TEST_F(Batch, OverlappingRunsNeverMixOrFailEachOther) {
    constexpr int ROWS = 12;
    std::vector<std::string> inputs;
    for (int i = 0; i < ROWS; ++i) {
        inputs.push_back(input(numbered("in", i, ".raw"), 48000 + 480 * i, 60 + i));
    }
    // Even rows FLAC, odd rows headerless; the folders are made by the runs.
    auto output = [](int i) { return numbered("sub/o", i, i % 2 == 0 ? ".flac" : ".raw"); };
    // Builds the same rows for any folder and Q. The path below the folder is the same each time,
    // so results from the "alone" folders can be looked up by name for files in the shared one.
    auto manifest = [&](const std::string& folder, const char* q) {
        std::string m = "input,output,q,mode,seed\n";
        for (int i = 0; i < ROWS; ++i) {
            m += inputs[static_cast<std::size_t>(i)] + "," + dir.path(folder + "/" + output(i)) +
                 "," + q + ",M," + std::to_string(i) + "\n";
        }
        return m;
    };
    // Each run's own result, from a run alone.
    std::map<std::string, std::map<std::string, std::string>> expected;
    for (const char* q : {"20", "30"}) {
        const std::string folder = std::string("alone") + q;
        write_file(dir.path(folder + ".csv"), manifest(folder, q));
        const auto r = run({"--batch", dir.path(folder + ".csv"), "--jobs", "3"});
        ASSERT_EQ(r.status, 0) << r.out;
        expected[q] = tree(dir.path(folder));
        // tree() lists the folder "sub" as an entry of its own, so twelve outputs give thirteen
        // entries.
        ASSERT_EQ(expected[q].size(), static_cast<std::size_t>(ROWS) + 1);  // and sub
    }
    write_file(dir.path("m20.csv"), manifest("shared", "20"));
    write_file(dir.path("m30.csv"), manifest("shared", "30"));
    const std::string ok = std::to_string(ROWS) + " rows succeeded, 0 failed, 0 skipped\n";
    for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE(trial);
        // Each trial starts without the shared folder, so both runs also compete to create it and
        // its subfolder.
        std::filesystem::remove_all(dir.path("shared"));
        // Half the trials the same run twice, half the two manifests.
        const std::string other = trial % 2 == 0 ? "m20.csv" : "m30.csv";
        // Constructing a started_program launches the program, and neither is waited for until
        // both are running, so that they overlap. Their scratch prefixes differ, which keeps their
        // captured outputs apart.
        started_program first({"--batch", dir.path("m20.csv"), "--jobs", "3"}, "",
                    dir.path(numbered("first", trial, "")));
        started_program second({"--batch", dir.path(other), "--jobs", "3"}, "",
                     dir.path(numbered("second", trial, "")));
        const auto a = first.wait();
        const auto b = second.wait();
        EXPECT_EQ(a.status, 0) << a.out;
        EXPECT_EQ(a.out, ok);
        EXPECT_EQ(b.status, 0) << b.out;
        EXPECT_EQ(b.out, ok);
        const auto files = tree(dir.path("shared"));
        EXPECT_EQ(files.size(), static_cast<std::size_t>(ROWS) + 1);  // no partial file
        for (const auto& [name, bytes] : files) {
            const auto in20 = expected["20"].find(name);
            // A name that neither lone run produced, such as a temporary file, ends the test here
            // before its contents are compared.
            ASSERT_NE(in20, expected["20"].end()) << name;
            // Either run may be the last to put a file in place, so both results are accepted. A
            // mixture of the two matches neither. The entry for the folder passes as well, since
            // "<dir>" is the same in both maps.
            EXPECT_TRUE(bytes == in20->second || bytes == expected["30"][name])
                << name << " is neither run's result";
        }
    }
}

// Memory that runs out at any point of a batch run (the n-th allocation
// fails, for every n): status 0 or 1, never an abort, never a partial file
// left. Before the rows, one line and no output touched; a row that fails so
// fails like any failing row (its line, its report line, its old output
// kept) and the others go on to the summary.
TEST_F(Batch, AllocationFailureAtEveryPoint) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the shim cannot be preloaded ahead of AddressSanitizer";
#endif
    // Hundreds of runs, each syncing its outputs: in memory, where a sync costs nothing.
    const temp_dir mem(test_support::memory_folder());
    const std::string a = mem.path("a.raw");
    write_file(a, test_support::samples_to_bytes(test_support::random_samples(2000, 41, 8000)));
    const std::string rep = mem.path("r.jsonl");
    const std::string old = "an earlier output";
    write_file(mem.path("m.csv"), "input,output,q,mode\n" + a + "," + mem.path("o1.raw") +
                                      ",20,M\n" + a + "," + mem.path("o2.wav") + ",10,N\n" +
                                      mem.path("missing.raw") + "," + mem.path("o3.raw") + ",5,M\n");
    // The condition outputs lie in this folder, and each run is preceded by writing an old file
    // under those names, so the folder has to exist beforehand.
    std::filesystem::create_directories(mem.path("out"));
    struct row_case {
        std::string label, output;
        std::string failure;  // the text of a row that always fails
    };
    struct batch_case {
        const char* name;
        std::vector<std::string> args;
        std::vector<row_case> rows;
    };
    // The same checks serve both ways of describing a batch. Rows of a manifest are labelled with
    // row and line, rows of a condition set with the row alone, and the third manifest row fails
    // even with plenty of memory because its input is missing.
    const std::vector<batch_case> cases = {
        {"manifest",
         {"--batch", mem.path("m.csv"), "--jobs", "2", "--report", rep},
         {{"manifest row 1 (line 2)", mem.path("o1.raw"), ""},
          {"manifest row 2 (line 3)", mem.path("o2.wav"), ""},
          {"manifest row 3 (line 4)", mem.path("o3.raw"),
           "can't open input file: " + mem.path("missing.raw")}}},
        {"conditions",
         {"--conditions", "5,20", a, "--out-dir", mem.path("out"), "--mode", "M", "--report", rep},
         {{"row 1", mem.path("out/a_Q5_M.raw"), ""}, {"row 2", mem.path("out/a_Q20_M.raw"), ""}}},
    };
    // These are the messages allowed to stand alone when memory runs out before any row has begun.
    // Any other output must have the form of row lines followed by a summary.
    const std::set<std::string> before_rows = {
        "can't allocate memory", "can't start a thread",
        "can't open report file: " + rep + " (can't allocate memory)"};
    const std::string report_lost_line = "can't write report file: " + rep + " (can't allocate memory)";
    // What a row's run can say when memory runs out: the program's text, the
    // C library's and the output's (no FILE for the input, no buffer for the
    // output), libsndfile's.
    auto memory_text = [&](const std::string& t, const std::string& output) {
        return t == "can't allocate memory" || t == "can't open input file: " + a ||
               t == "can't open output file: " + output ||
               t.find("Internal malloc () failed.") != std::string::npos;
    };
    for (const batch_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const row_case& r : c.rows) {
            std::remove(r.output.c_str());
        }
        std::remove(rep.c_str());
        // A run without failures gives the reference for output, status and files. Old outputs and
        // the report are removed first, so that the files read next come from this run.
        const auto normal = test_support::run_program(c.args);
        std::map<std::string, std::string> result;
        for (const row_case& r : c.rows) {
            if (r.failure.empty()) {
                result[r.output] = read_file(r.output);
            }
        }
        // The first function runs before each attempt and the second judges it. Restoring the old
        // outputs and removing the report makes each attempt start from the same state, whatever
        // the previous one left behind.
        const int failed_runs = test_support::each_allocation_failure(c.args, 3000, [&](int) {
            for (const row_case& r : c.rows) {
                write_file(r.output, old);
            }
            std::remove(rep.c_str());
        }, [&](int, const test_support::run_result& r, bool failed) {
            // An ASSERT inside the lambda leaves only the lambda, so the remaining attempts still
            // run and report.
            ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.out;
            for (const auto& [name, bytes] : tree(mem.path(""))) {
                ASSERT_EQ(name.find("talverno-partial"), std::string::npos) << name;
            }
            if (!failed) {
                EXPECT_EQ(r.out, normal.out);  // no n-th allocation: a complete run
                EXPECT_EQ(r.status, normal.status);
                return;
            }
            std::vector<std::string> lines;
            std::istringstream s(r.out);
            for (std::string line; std::getline(s, line);) {
                lines.push_back(line);
            }
            ASSERT_FALSE(lines.empty());
            // One known line by itself means the batch gave up before its rows. All old outputs
            // must then be intact, and the report may have been opened but must hold no record.
            if (lines.size() == 1 && before_rows.count(lines[0]) == 1) {
                EXPECT_EQ(r.status, 1);
                for (const row_case& row : c.rows) {
                    EXPECT_EQ(read_file(row.output), old) << row.output;
                }
                EXPECT_TRUE(!file_exists(rep) || read_file(rep).empty());
                return;
            }
            // Each failing row's line, perhaps the report's, and the summary.
            bool report_lost = false;
            std::map<std::string, std::string> failures;  // label -> text
            // The last line is the summary and is left out here. Writing the bound as i + 1 < size
            // avoids subtracting from an unsigned size.
            for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
                if (lines[i] == report_lost_line) {
                    report_lost = true;
                    continue;
                }
                bool known = false;
                for (const row_case& row : c.rows) {
                    // The label with its colon must start the line, and the text begins two
                    // characters after the label: "row 1: x" gives "x". emplace reports whether
                    // the label was new, so a row that prints two failures is caught.
                    if (lines[i].rfind(row.label + ": ", 0) == 0) {
                        known = true;
                        EXPECT_TRUE(failures.emplace(row.label, lines[i].substr(row.label.size() + 2)).second)
                            << lines[i];
                    }
                }
                EXPECT_TRUE(known) << lines[i];
            }
            // The summary has to agree with the lines above it, including the singular: three rows
            // with two failure lines give "1 row succeeded, 2 failed, 0 skipped".
            const std::size_t succeeded = c.rows.size() - failures.size();
            EXPECT_EQ(lines.back(), std::to_string(succeeded) + (succeeded == 1 ? " row" : " rows") +
                                        " succeeded, " + std::to_string(failures.size()) +
                                        " failed, 0 skipped");
            // A lost report is enough for status 1 even if each row succeeded, because the caller
            // asked for a file that is not complete.
            EXPECT_EQ(r.status, failures.empty() && !report_lost ? 0 : 1);
            std::map<long, std::string> statuses;  // row number -> the report's status
            if (!report_lost) {
                for (const auto& j : report(rep)) {
                    EXPECT_TRUE(statuses.emplace(j["row"].get<long>(), j["status"].get<std::string>()).second);
                }
                // An intact report has one record for each row, failed or not, and emplace above
                // rejects a second record for the same row.
                EXPECT_EQ(statuses.size(), c.rows.size());
            }
            for (std::size_t k = 0; k < c.rows.size(); ++k) {
                const row_case& row = c.rows[k];
                const auto f = failures.find(row.label);
                // The row with the missing input fails in each attempt, but memory may run out
                // before its input is tried, so either text is accepted.
                if (!row.failure.empty()) {
                    ASSERT_NE(f, failures.end()) << row.label;
                    EXPECT_TRUE(f->second == row.failure || f->second == "can't allocate memory")
                        << f->second;
                } else if (f != failures.end()) {
                    EXPECT_TRUE(memory_text(f->second, row.output)) << f->second;
                    // A failed row must leave the old file byte for byte, so its new output may
                    // take the final name only once it is complete.
                    EXPECT_EQ(read_file(row.output), old) << row.output;
                } else {
                    EXPECT_EQ(read_file(row.output), result[row.output]) << row.output;
                }
                if (!report_lost) {
                    // The same text, unless memory ran out while the line was printed.
                    const std::string& status = statuses[static_cast<long>(k) + 1];
                    // The record is keyed by row number, which is k + 1. Where report and printed
                    // line differ, the printed one must be the plain memory text, and the report
                    // must still not claim success.
                    if (f == failures.end()) {
                        EXPECT_EQ(status, "ok");
                    } else if (status != f->second) {
                        EXPECT_EQ(f->second, "can't allocate memory") << status;
                        EXPECT_NE(status, "ok");
                    }
                }
            }
        });
        // If the shim had not been loaded no allocation would have failed and each attempt would
        // have passed as a complete run. This makes sure that failures really were injected.
        EXPECT_GT(failed_runs, 0);
    }
}

// An argument that begins with '-' and a digit (an input named -1) is
// looked up among the options' short names while the command line is read:
// memory that runs out there ends the run with status 1 and the text, never
// an abort.
TEST_F(Batch, AllocationFailureReadingAnArgumentLikeANegativeNumber) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the shim cannot be preloaded ahead of AddressSanitizer";
#endif
    const temp_dir mem(test_support::memory_folder());
    // The input "-1" does not have to exist, since --dry-run keeps the rows from being run and the
    // command line is what matters here.
    const std::vector<std::string> args = {"--conditions", "5", "-1", "--out-dir",
                                           mem.path("out"), "--mode", "M", "--dry-run"};
    const auto normal = test_support::run_program(args);
    ASSERT_EQ(normal.status, 0) << normal.out;
    const int failed_runs = test_support::each_allocation_failure(
        args, 3000, [](int) {},
        [&](int, const test_support::run_result& r, bool failed) {
            ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.out;
            // A failed allocation may also be survived, for instance where a library does without
            // the memory. The run then counts as good only if it prints exactly what a normal run
            // prints.
            if (!failed || r.status == 0) {
                EXPECT_EQ(r.out, normal.out);
                return;
            }
            EXPECT_NE(r.out.find("can't allocate memory"), std::string::npos) << r.out;
        });
    EXPECT_GT(failed_runs, 0);
}

TEST_F(Batch, ShardsCoverEveryRowOnce) {
    const std::string a = input("a.raw", 2400, 8);
    constexpr int ROWS = 11;
    std::string manifest = "input,output,q,mode\n";
    for (int i = 0; i < ROWS; ++i) {
        manifest += a + "," + dir.path(numbered("out/o", i, ".raw")) + "," +
                    std::to_string(i) + ",M\n";
    }
    write_file(dir.path("m.csv"), manifest);
    // A multiset keeps repeats, so a row done by two shards shows up as well as a row done by
    // none.
    std::multiset<long> rows;
    for (int k = 0; k < 3; ++k) {
        const std::string rep = dir.path(numbered("r", k, ".jsonl"));
        const auto r = run({"--batch", dir.path("m.csv"), "--shard", std::to_string(k) + "/3",
                            "--report", rep});
        ASSERT_EQ(r.status, 0) << r.out;
        for (const auto& line : report(rep)) {
            const long row = line["row"];
            // Rows are dealt out in turn: of eleven rows, shard 0 gets 1, 4, 7 and 10, shard 1
            // gets 2, 5, 8 and 11, and shard 2 gets 3, 6 and 9.
            EXPECT_EQ((row - 1) % 3, k);
            rows.insert(row);
        }
    }
    std::multiset<long> all;
    for (long i = 1; i <= ROWS; ++i) {
        all.insert(i);
    }
    EXPECT_EQ(rows, all);
    for (int i = 0; i < ROWS; ++i) {
        // Q equals the row's index, so each output is different and must come from its own row,
        // whichever shard wrote it.
        EXPECT_EQ(read_file(dir.path(numbered("out/o", i, ".raw"))),
                  single_file(a, std::to_string(i), "M"));
    }
    // Shards count from 0, so the last of three is 2/3 and 3/3 is out of range.
    EXPECT_EQ(run({"--batch", dir.path("m.csv"), "--shard", "3/3"}).status, 1);
}

// The measured SNR, computed here from the samples: each channel's input
// DC-removed with the processor's pole, in 16-bit scale, all channels summed.
double measured_snr(const std::vector<std::int16_t>& x, const std::vector<std::int16_t>& y,
                    int channels, char mode) {
    double signal = 0.0, added = 0.0;
    // Each channel is filtered with its own state, starting from zero, but both sums run on across
    // channels, so the result is a single ratio for the file. With two channels, channel 1 is at
    // indices 1, 3, 5 and so on. y must be at least as long as x.
    for (int c = 0; c < channels; ++c) {
        double prev_x = 0.0, prev_d = 0.0;
        for (std::size_t i = static_cast<std::size_t>(c); i < x.size();
             i += static_cast<std::size_t>(channels)) {
            // A high-pass filter of first order: a constant input of 100 gives 100, then 100 - 100
            // + 98.5 = 98.5, and decays from there. The filter needs the previous input and the
            // previous output, so both are updated after d is computed.
            const double d = x[i] - prev_x + 0.985 * prev_d;
            prev_x = x[i];
            prev_d = d;
            signal += d * d;
            // In mode M the output is the filtered input plus the noise, so subtracting d leaves
            // the noise. For the other mode tested, N, the output is the noise itself.
            const double e = mode == 'M' ? y[i] - d : y[i];
            added += e * e;
        }
    }
    // Both values are energies, so the factor is 10: a signal with 100 times the energy of the
    // noise gives 20 dB.
    return 10.0 * std::log10(signal / added);
}

double measured_snr(const std::string& in_bytes, const std::string& out_bytes, char mode) {
    return measured_snr(test_support::bytes_to_samples(in_bytes),
                        test_support::bytes_to_samples(out_bytes), 1, mode);
}

TEST_F(Batch, ReportHasEveryFieldAndTheMeasuredSnr) {
    const std::string a = input("a.raw", 48000 + 3, 9);
    // 9600 zero bytes are 4800 silent samples. With no signal energy there is no finite ratio in
    // decibels, which is why the row's SNR is expected to be null.
    write_file(dir.path("silent.raw"), std::string(9600, '\0'));
    write_audio(dir.path("st.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 30000, 13);
    write_audio(dir.path("low.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 16000, 1, 16001, 14);
    const std::string manifest = "input,output,q,mode,seed\n" +
                                 a + "," + dir.path("m.raw") + ",20,M,\n" +
                                 a + "," + dir.path("n.raw") + ",7.5,N,12\n" +
                                 a + "," + dir.path("s.raw") + ",0.1,S,\n" +
                                 dir.path("silent.raw") + "," + dir.path("z.raw") + ",20,M,\n" +
                                 dir.path("none.raw") + "," + dir.path("x.raw") + ",30,M,\n" +
                                 dir.path("st.wav") + "," + dir.path("st-out.wav") + ",10,M,4\n" +
                                 dir.path("low.flac") + "," + dir.path("low-out.flac") + ",25,M,\n";
    write_file(dir.path("m.csv"), manifest);
    // The report starts with a line from before. The run has to add its seven records after it,
    // which gives the eight lines checked below.
    write_file(dir.path("r.jsonl"), "{\"earlier\":true}\n");
    const auto r = run({"--batch", dir.path("m.csv"), "--resample", "--report", dir.path("r.jsonl")});
    EXPECT_EQ(r.status, 1);
    const auto lines = report(dir.path("r.jsonl"));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0]["earlier"], true);  // appended to
    // Records may be written in the order in which rows finish, so they are looked up by row
    // number and not by position in the file.
    std::map<long, nlohmann::json> by_row;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        by_row[lines[i]["row"]] = lines[i];
    }
    ASSERT_EQ(by_row.size(), 7u);
    const std::string in_bytes = read_file(a);
    for (long row : {1L, 2L, 3L}) {
        const auto& j = by_row[row];
        EXPECT_EQ(j["input"], a);
        EXPECT_EQ(j["input_format"], "RAW");
        EXPECT_EQ(j["input_encoding"], "PCM_16");
        EXPECT_EQ(j["rate"], 48000);
        EXPECT_EQ(j["channels"], 1);
        EXPECT_EQ(j["frames"], 48003);
        EXPECT_EQ(j["resampled"], false);
        EXPECT_EQ(j["status"], "ok");
        EXPECT_GE(j["wall_seconds"].get<double>(), 0.0);
    }
    EXPECT_EQ(by_row[1]["output"], dir.path("m.raw"));
    EXPECT_EQ(by_row[1]["q"], 20.0);
    EXPECT_EQ(by_row[1]["mode"], "M");
    EXPECT_EQ(by_row[1]["seed"], 0);
    // The tolerance of 1e-9 requires the report to carry the SNR at close to full double
    // precision; a value rounded to a few decimals would fail.
    EXPECT_NEAR(by_row[1]["snr_db"].get<double>(),
                measured_snr(in_bytes, read_file(dir.path("m.raw")), 'M'), 1e-9);
    EXPECT_EQ(by_row[2]["q"], 7.5);
    EXPECT_EQ(by_row[2]["mode"], "N");
    EXPECT_EQ(by_row[2]["seed"], 12);
    EXPECT_NEAR(by_row[2]["snr_db"].get<double>(),
                measured_snr(in_bytes, read_file(dir.path("n.raw")), 'N'), 1e-9);
    // Compared as text to show that the report keeps the number as given. A Q that had first been
    // stored as a float would be printed as 0.10000000149011612.
    EXPECT_EQ(by_row[3]["q"].dump(), "0.1");
    EXPECT_TRUE(by_row[3]["snr_db"].is_null());  // mode S
    EXPECT_EQ(by_row[4]["status"], "ok");
    EXPECT_TRUE(by_row[4]["snr_db"].is_null());  // a silent input
    EXPECT_EQ(by_row[5]["status"], "can't open input file: " + dir.path("none.raw"));
    // The input could not be opened, so the number of frames is unknown, and the record says null
    // instead of 0, which would mean an empty file.
    EXPECT_TRUE(by_row[5]["frames"].is_null());

    // Stereo: both channels in one SNR.
    const auto& st = by_row[6];
    EXPECT_EQ(st["input_format"], "WAV");
    EXPECT_EQ(st["channels"], 2);
    EXPECT_EQ(st["frames"], 30000);
    EXPECT_EQ(st["seed"], 4);
    int channels = 0, out_channels = 0;
    const auto x = read_audio(dir.path("st.wav"), channels);
    const auto y = read_audio(dir.path("st-out.wav"), out_channels);
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(out_channels, 2);
    EXPECT_NEAR(st["snr_db"].get<double>(), measured_snr(x, y, 2, 'M'), 1e-9);

    // Resampled: the facts of the input; the SNR (at 48 kHz) as the single-file form reports it.
    const auto& low = by_row[7];
    EXPECT_EQ(low["input_format"], "FLAC");
    EXPECT_EQ(low["input_encoding"], "PCM_24");
    EXPECT_EQ(low["rate"], 16000);
    EXPECT_EQ(low["frames"], 16001);
    EXPECT_EQ(low["resampled"], true);
    ASSERT_TRUE(low["snr_db"].is_number());
    // Accepts 22.1 to 25.1 dB. The SNR is measured on the signal at 48 kHz, which the test does
    // not have, so only a range is checked here and the exact value is compared with the
    // single-file run below.
    EXPECT_NEAR(low["snr_db"].get<double>(), 25.0 - 1.4, 1.5);
    const auto single = test_support::run_program({"--quiet", "--resample", "--report",
                                                   dir.path("single.jsonl"), dir.path("low.flac"),
                                                   dir.path("single.flac"), "25", "M"});
    ASSERT_EQ(single.status, 0) << single.out;
    const auto one = report(dir.path("single.jsonl"));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FALSE(one[0].contains("row"));
    // These fields depend only on the input and its settings, so both forms must agree on them
    // exactly. The output path and the time taken differ between the runs and are left out.
    for (const char* key : {"input_format", "input_encoding", "rate", "channels", "frames", "q",
                            "mode", "seed", "resampled", "snr_db", "status"}) {
        EXPECT_EQ(one[0][key], low[key]) << key;
    }
    EXPECT_EQ(read_file(dir.path("single.flac")), read_file(dir.path("low-out.flac")));
}

// A record says what happened: a row refused for its rate was not resampled.
TEST_F(Batch, RecordOfARefusedRowDescribesWhatHappened) {
    write_audio(dir.path("low.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 1600, 5);
    write_file(dir.path("m.csv"), "input,output,q,mode\n" + dir.path("low.wav") + "," +
                                      dir.path("o.wav") + ",20,M\n");
    const auto r = run({"--batch", dir.path("m.csv"), "--report", dir.path("r.jsonl")});
    EXPECT_EQ(r.status, 1);
    const auto lines = report(dir.path("r.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], "input is 16000 Hz; 48000 Hz is needed (use --resample)");
    EXPECT_EQ(lines[0]["rate"], 16000);
    EXPECT_EQ(lines[0]["resampled"], false);
    EXPECT_FALSE(test_support::file_exists(dir.path("o.wav")));
}

// Rows opening damaged files on many threads at once each get their own
// file's reason: libsndfile's error text of a failed open is process-wide.
TEST_F(Batch, RowsOnManyThreadsGetTheirOwnReasons) {
    // The length is passed because the data holds zero bytes, at which a plain C string would end.
    // The 16 bytes are the RIFF header and the start of a format chunk that has no contents.
    write_file(dir.path("cut.wav"), std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16));
    write_file(dir.path("junk.flac"), "fLaC" + std::string(300, '\x7f'));
    // The literal is split after \x00 because a hex escape takes as many hex digits as follow, and
    // the A of AIFF would be read as one of them. The compiler joins the two parts, 24 bytes in
    // all.
    write_file(dir.path("junk.aiff"), std::string("FORM\x00\x00\x10\x00"
                                                  "AIFFjunkjunkjunk",
                                                  24));
    const std::vector<std::string> inputs = {dir.path("cut.wav"), dir.path("junk.flac"),
                                             dir.path("junk.aiff")};
    std::map<std::string, std::string> alone;
    for (const auto& in : inputs) {
        write_file(dir.path("one.csv"), "input,output,q,mode\n" + in + "," + dir.path("o.wav") +
                                            ",20,M\n");
        ASSERT_EQ(run({"--batch", dir.path("one.csv"), "--report", dir.path("one.jsonl")}).status,
                  1);
        // The report is appended to on each of these runs, so the last record is the one for the
        // current input.
        alone[in] = report(dir.path("one.jsonl")).back()["status"];
    }
    // If these two reasons were equal, a row that received the other file's reason would go
    // unnoticed in the comparison below.
    ASSERT_NE(alone[inputs[0]], alone[inputs[1]]);
    std::string manifest = "input,output,q,mode\n";
    for (int i = 0; i < 60; ++i) {
        // The three damaged files take turns, twenty rows each, so neighbouring rows running at
        // the same time fail for different inputs.
        manifest += inputs[static_cast<std::size_t>(i) % 3] + "," +
                    dir.path(numbered("o", i, ".wav")) + ",20,M\n";
    }
    write_file(dir.path("m.csv"), manifest);
    const auto r = run({"--batch", dir.path("m.csv"), "--jobs", "8", "--report",
                        dir.path("r.jsonl")});
    EXPECT_EQ(r.status, 1);
    const auto lines = report(dir.path("r.jsonl"));
    ASSERT_EQ(lines.size(), 60u);
    for (const auto& j : lines) {
        EXPECT_EQ(j["status"], alone[j["input"]]) << j["row"];
    }
}

TEST_F(Batch, ConditionSetsNameTheirOutputs) {
    const std::string a = input("s01.raw", 4800, 10);
    const std::string b = input("s02.raw", 2400, 11);
    // The list mixes a single value and a range: 0:10:2.5 stands for 0, 2.5, 5, 7.5 and 10 with
    // both ends included, so there are six values of Q and, for two inputs, twelve rows. The list
    // begins with a minus sign and must still be taken as the option's value.
    const auto r = run({"--conditions", "-5,0:10:2.5", a, b, "--out-dir", dir.path("conds"),
                        "--mode", "n", "--jobs", "4"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "12 rows succeeded, 0 failed, 0 skipped\n");
    std::set<std::string> names;
    for (const auto& [name, bytes] : tree(dir.path("conds"))) {
        names.insert(name);
    }
    std::set<std::string> expected;
    for (const char* stem : {"s01", "s02"}) {
        for (const char* q : {"-5", "0", "2.5", "5", "7.5", "10"}) {
            // The names use the shortest form of Q ("5", not "5.0") and the mode in upper case,
            // although it was given as "n".
            expected.insert(std::string(stem) + "_Q" + q + "_N.raw");
            EXPECT_EQ(read_file(dir.path(std::string("conds/") + stem + "_Q" + q + "_N.raw")),
                      single_file(dir.path(std::string(stem) + ".raw"), q, "N"));
        }
    }
    // The set taken from the folder must equal the expected one, so extra files fail the test just
    // as missing ones do.
    EXPECT_EQ(names, expected);
    // Two inputs of one stem would write one name twice: refused up front.
    std::filesystem::create_directory(dir.path("other"));
    const std::string twin = dir.path("other/s01.raw");
    write_file(twin, read_file(a));
    const auto clash = run({"--conditions", "5", a, twin, "--out-dir", dir.path("c2"), "--mode", "M"});
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.out.find("row 2: output " + dir.path("c2") + "/s01_Q5_M.raw is also the output of row 1"),
              std::string::npos)
        << clash.out;
    EXPECT_FALSE(file_exists(dir.path("c2")));
}

// Condition outputs stay in --out-dir under names a file can have: the
// others are refused before anything is written, with the reason.
TEST_F(Batch, ConditionNamesThatLeaveTheFolderOrCannotBeFilesAreRefused) {
    const std::string a = input("s01.raw", 4800, 12);
    const std::string out = dir.path("deep/out");
    // With ".raw" the 252 letters make 256 bytes, one more than a file name may have. The later
    // template adds another letter and comes to 257. The limit applies to each part of the path
    // separately, as the folder before the slash is not counted.
    const std::string long_part(252, 'x');
    struct case_ {
        std::string name_template;
        std::string reason;
    };
    const case_ cases[] = {
        {"../{stem}{ext}", "the output ../s01.raw leaves --out-dir (a name has no .. part)"},
        {"{mode}/../../{stem}{ext}", "leaves --out-dir (a name has no .. part)"},
        {dir.path("abs") + "/{stem}{ext}", "leaves --out-dir (a name starting with / is absolute)"},
        {".", "the output . names a folder, not a file"},
        {"..", "leaves --out-dir"},
        {"{stem}/", "names a folder, not a file"},
        {long_part + "{ext}", "has a part of 256 bytes; a file name holds at most 255"},
        {"{mode}/" + long_part + "x{ext}", "has a part of 257 bytes"},
    };
    const auto before = tree(dir.path(""));
    for (const auto& c : cases) {
        const auto r = run({"--conditions", "5", a, "--out-dir", out, "--mode", "M", "--name",
                            c.name_template, "--report", dir.path("deep/r.jsonl")});
        EXPECT_EQ(r.status, 1) << c.name_template;
        EXPECT_NE(r.out.find("--name " + c.name_template + ": "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("nothing was run, no file was written"), std::string::npos) << r.out;
        auto after = tree(dir.path(""));
        // The files of run() are set aside, since a new set appears with each case. What remains
        // must equal the state before the first case, which includes that "deep", the parent of
        // both the output folder and the report, was not created.
        std::erase_if(after, [](const auto& e) { return e.first.rfind("run", 0) == 0; });
        std::map<std::string, std::string> expected = before;
        std::erase_if(expected, [](const auto& e) { return e.first.rfind("run", 0) == 0; });
        EXPECT_EQ(after, expected) << c.name_template;
    }
    // A default name too long for a file: refused the same way.
    const std::string long_stem = input(std::string(250, 's') + ".raw", 480, 13);
    const auto r = run({"--conditions", "5", long_stem, "--out-dir", out, "--mode", "M"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("condition output " + std::string(250, 's') +
                         "_Q5_M.raw has a part of 259 bytes; a file name holds at most 255"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(file_exists(dir.path("deep")));
    // Folders inside --out-dir are names like any other.
    const auto inside = run({"--conditions", "5", a, "--out-dir", out, "--mode", "M", "--name",
                             "{mode}/./{stem}{ext}", "--quiet"});
    EXPECT_EQ(inside.status, 0) << inside.out;
    EXPECT_TRUE(file_exists(out + "/M/s01.raw"));
}

// The program with standard error on a terminal (and standard output to a
// file): what the terminal shows.
std::string terminal_text(const std::vector<std::string>& args, const std::string& out_path) {
    int master = -1;
    std::fflush(nullptr);
    // forkpty puts all three standard streams of the child on a new terminal. The child then moves
    // standard output to a file and standard input to /dev/null, so that what is read from the
    // master side is standard error alone.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
        ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
        test_support::exec_program(args);
        ::_exit(127);
    }
    std::string text;
    char buf[4096];
    // The terminal is drained before the child is waited for. Its buffer is limited, and a program
    // that filled it while nobody read would block and never end.
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) {
            break;  // EIO once the program has ended
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    return text;
}

TEST_F(Batch, ProgressLineOnlyOnATerminalAndNotWhenQuiet) {
    const std::string a = input("a.raw", 4800, 12);
    std::string manifest = "input,output,q,mode\n";
    for (int i = 0; i < 3; ++i) {
        manifest += a + "," + dir.path(numbered("o", i, ".raw")) + ",20,M\n";
    }
    write_file(dir.path("m.csv"), manifest);
    // With one job the rows finish one after another, so the count goes up in order from 0/3 to
    // 3/3.
    const std::string shown = terminal_text({"--batch", dir.path("m.csv"), "--jobs", "1"}, dir.path("out1"));
    // Redrawn in place: carriage return, text, clear to the end of the line.
    EXPECT_NE(shown.find("\r0/3 rows, 0.00 h of audio"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\r3/3 rows, "), std::string::npos) << shown;
    EXPECT_NE(shown.find("x real time, 0:00:00 left\x1b[K"), std::string::npos) << shown;
    // The terminal turns a newline into carriage return and newline, so the last character is
    // still the newline. It leaves the cursor on a fresh line after the progress text.
    EXPECT_EQ(shown.back(), '\n');  // the line is ended
    EXPECT_EQ(read_file(dir.path("out1")), "3 rows succeeded, 0 failed, 0 skipped\n");
    EXPECT_EQ(terminal_text({"--batch", dir.path("m.csv"), "--quiet"}, dir.path("out2")), "");
    // --quiet silences the progress line but not the summary, which goes to standard output as
    // before.
    EXPECT_EQ(read_file(dir.path("out2")), "3 rows succeeded, 0 failed, 0 skipped\n");
}

}  // namespace
