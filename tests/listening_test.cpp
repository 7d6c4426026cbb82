// Conditions for a listening test, end to end through the built program:
// levels by the library's own meter, the SNR search, names, the record, and
// the option form's habits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/snr.h"
#include "talverno/talverno.hpp"
#include "tests/support.h"

namespace {

using test_support::read_file;
using test_support::run_program;
using test_support::temp_dir;

// Drives the built program as a child process on the bundled sample and judges it by what it
// leaves behind: exit status, captured text, output files and the JSON report. Each test writes
// into its own temp_dir, so no output of one test is seen by the next. The numbers in a report are
// held against values worked out again from the written samples, through level_of or measured_snr.
// The sample carries no header, so its rate and width are fixed in the helpers here and not read
// from the file.
const std::string SAMPLE = TALVERNO_SAMPLE;  // headerless, 48 kHz, -21.30 dBov

// Parses each line as a JSON value of its own and keeps the file's order, which the callers rely
// on when they index by run. A line that is not JSON makes parse throw, which fails the test.
std::vector<nlohmann::json> records(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::istringstream s(read_file(path));
    for (std::string line; std::getline(s, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// Takes the whole file as 16-bit mono samples at 48 kHz and skips no header, so it suits raw
// output only: a WAV header would be metered as if it were sound.
talverno::Level level_of(const std::string& raw_file) {
    const auto samples = test_support::bytes_to_samples(read_file(raw_file));
    talverno::LevelMeter meter(48000);
    meter.add(std::span<const std::int16_t>(samples));
    return meter.result();
}

TEST(Listening, ConditionSetMeetsTheLevelsWithNamesAndRecords) {
    temp_dir dir;
    const auto r = run_program({"--conditions", "ref,5:40:5", "--input-level", "-26", "--level",
                                "-26", "--mode", "M,N", "--name", "{stem}_Q{q:02}_{mode}{ext}",
                                "--out-dir", dir.path("out"), "--report", dir.path("r.jsonl"),
                                "--quiet", SAMPLE});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto lines = records(dir.path("r.jsonl"));
    ASSERT_EQ(lines.size(), 17u);  // the reference once, 8 Q in 2 modes
    std::set<std::string> names;
    std::map<double, double> m_gain;  // Q -> mode M's output gain
    for (const auto& j : lines) {
        if (j["mode"] == "M") {
            m_gain[j["q"].get<double>()] = j["output_gain_db"].get<double>();
        }
    }
    ASSERT_EQ(m_gain.size(), 8u);
    for (const auto& j : lines) {
        const std::string out = j["output"];
        names.insert(out.substr(out.rfind('/') + 1));
        ASSERT_EQ(j["status"], "ok") << j.dump();
        // The file holds the level, by the library's meter; an N file the
        // level the gain of its M condition gives the noise, below it by about Q.
        const auto l = level_of(out);
        ASSERT_TRUE(l) << out;
        if (j["mode"] == "N") {
            const double q = j["q"].get<double>();
            EXPECT_EQ(j["output_gain_mode"], "M") << out;
            EXPECT_EQ(j["output_gain_db"].get<double>(), m_gain.at(q)) << out;
            EXPECT_LT(l.dbov, -26.0 - q + 6.0) << out;
            EXPECT_GT(l.dbov, -26.0 - q - 6.0) << out;
        } else {
            EXPECT_EQ(j["output_gain_mode"], j["mode"]) << out;
            EXPECT_NEAR(l.dbov, -26.0, 0.05) << out;
        }
        EXPECT_NEAR(j["output_level_dbov"].get<double>(), l.dbov, 1e-9) << out;
        EXPECT_EQ(j["channel_output_levels_dbov"], nlohmann::json::array({l.dbov})) << out;
        EXPECT_NEAR(j["input_level_dbov"].get<double>(), -21.30, 0.01);
        EXPECT_NEAR(j["input_gain_db"].get<double>(), -4.70, 0.01);
        for (const char* key : {"output_format", "output_encoding", "seeds", "input_activity",
                                "output_activity", "output_gain_db", "clipped", "non_finite",
                                "version", "library_version", "command_line"}) {
            EXPECT_FALSE(j[key].is_null()) << key << " of " << out;
        }
        EXPECT_EQ(j["seeds"], nlohmann::json::array({0}));
        EXPECT_EQ(j["output_encoding"], "PCM_16");
        EXPECT_EQ(j["command_line"][1], "--conditions");
        if (j["mode"] == "R") {
            EXPECT_TRUE(j["q"].is_null());
            EXPECT_TRUE(j["snr_db"].is_null());
        } else {
            EXPECT_EQ(j["snr_measured_at"], "output");
            EXPECT_FALSE(j["snr_db"].is_null());
        }
    }
    EXPECT_TRUE(names.count("speech48k_Q05_M.raw"));
    EXPECT_TRUE(names.count("speech48k_Q40_N.raw"));
    EXPECT_TRUE(names.count("speech48k_Qref_R.raw"));
}

// One file in mode N at a level: the gain of mode M at the same Q and seed,
// said on the console and in the record; the N file is that M file's noise.
TEST(Listening, NoiseAtALevelTakesTheGainOfItsModulatedCondition) {
    temp_dir dir;
    std::map<std::string, nlohmann::json> rec;
    std::map<std::string, std::string> out;
    for (const char* mode : {"M", "N", "R"}) {
        const std::string file = dir.path(std::string(mode) + ".raw");
        const auto r = run_program({"--level", "-26", "--seed", "7", "--report",
                                    dir.path(std::string(mode) + ".jsonl"), SAMPLE, file, "10",
                                    mode});
        ASSERT_EQ(r.status, 0) << r.out;
        rec[mode] = records(dir.path(std::string(mode) + ".jsonl")).back();
        out[mode] = r.out;
    }
    EXPECT_EQ(rec["N"]["output_gain_db"], rec["M"]["output_gain_db"]);
    EXPECT_EQ(rec["N"]["output_gain_mode"], "M");
    EXPECT_NE(out["N"].find(" dB (mode M's at -26 dBov)"), std::string::npos) << out["N"];
    EXPECT_EQ(out["M"].find("(mode M's"), std::string::npos) << out["M"];
    // N = M - R once the files' gains are undone, to the rounding of the three files.
    const auto m = test_support::bytes_to_samples(read_file(dir.path("M.raw")));
    const auto n = test_support::bytes_to_samples(read_file(dir.path("N.raw")));
    const auto ref = test_support::bytes_to_samples(read_file(dir.path("R.raw")));
    ASSERT_EQ(m.size(), n.size());
    const double ratio = std::pow(10.0, (rec["M"]["output_gain_db"].get<double>() -
                                         rec["R"]["output_gain_db"].get<double>()) /
                                            20.0);
    double worst = 0.0;
    for (std::size_t i = 0; i < m.size(); ++i) {
        worst = std::max(worst, std::fabs(n[i] - (m[i] - ref[i] * ratio)));
    }
    EXPECT_LE(worst, 1.0 + 0.5 * ratio);
}

// The reference file is the DC removal of the input: mode M's output at a
// Q so high that the noise changes no sample.
TEST(Listening, ReferenceIsModeMWithoutNoise) {
    temp_dir dir;
    ASSERT_EQ(run_program({"--quiet", SAMPLE, dir.path("r.raw"), "0", "R"}).status, 0);
    // Noise 1000 dB down is a factor of 1e-50 in amplitude, far below half a 16-bit step, so only
    // the filtering is left.
    ASSERT_EQ(run_program({"--quiet", SAMPLE, dir.path("m.raw"), "1000", "M"}).status, 0);
    EXPECT_EQ(read_file(dir.path("r.raw")), read_file(dir.path("m.raw")));
    // Without this check the equality above would also hold if both runs merely copied their
    // input.
    EXPECT_NE(read_file(dir.path("r.raw")), read_file(SAMPLE));  // the high-pass did something
}

TEST(Listening, SnrSearchHitsTheMeasuredRatio) {
    temp_dir dir;
    for (const char* mode : {"M", "N"}) {
        const std::string out = dir.path(std::string("o") + mode + ".raw");
        // With --snr there is no Q among the positional arguments, because the program has to find
        // it.
        const auto r = run_program({"--snr", "20", "--seed", "3", "--report", dir.path("r.jsonl"),
                                    SAMPLE, out, mode});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(" SNR ................... 20 dB"), std::string::npos) << r.out;
        // Measured again from the files: the input and what the output holds.
        const auto x16 = test_support::bytes_to_samples(read_file(SAMPLE));
        const auto y16 = test_support::bytes_to_samples(read_file(out));
        // measured_snr gets one length for both arrays, so they must be equally long before it
        // runs.
        ASSERT_EQ(x16.size(), y16.size());
        const std::vector<double> x(x16.begin(), x16.end()), y(y16.begin(), y16.end());
        const auto snr = talverno::engine::measured_snr(mode[0], x.data(), y.data(), x.size());
        ASSERT_TRUE(snr.has_value());
        EXPECT_NEAR(*snr, 20.0, 0.01) << mode;
        // Both modes append to the same report, so the last record is the one of this run.
        const auto j = records(dir.path("r.jsonl")).back();
        EXPECT_EQ(j["snr_target_db"], 20.0);
        // Exact equality, unlike the 0.01 dB given to the search: the record must come from the
        // same calculation on the same written samples and pass through the JSON text without
        // losing a bit.
        EXPECT_EQ(j["snr_db"].get<double>(), *snr);
        EXPECT_GT(j["q"].get<double>(), 20.3);  // speech loses about 1 dB of the Q
        EXPECT_LT(j["q"].get<double>(), 22.0);
    }
}

// A mono 48 kHz WAV of 32-bit floats.
std::string float_wav(const std::vector<float>& v) {
    // Writes the low byte first whatever the host's order, as WAV wants. The samples further down
    // are copied as they lie in memory, so they rely on a little-endian host.
    auto u32 = [](std::uint32_t x) {
        return std::string{static_cast<char>(x), static_cast<char>(x >> 8),
                           static_cast<char>(x >> 16), static_cast<char>(x >> 24)};
    };
    auto u16 = [](std::uint16_t x) {
        return std::string{static_cast<char>(x), static_cast<char>(x >> 8)};
    };
    const auto bytes = static_cast<std::uint32_t>(v.size() * 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36, plus the samples. Format tag 3 means IEEE float.
    std::string w = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(3) + u16(1) +
                    u32(48000) + u32(48000 * 4) + u16(4) + u16(32) + "data" + u32(bytes);
    w.append(reinterpret_cast<const char*>(v.data()), bytes);
    return w;
}

// The floats of a WAV's data chunk, in 16-bit scale.
std::vector<double> wav_floats(const std::string& w) {
    // The first chunk starts after RIFF, the size and WAVE, 12 bytes in. Walking the chunks,
    // instead of assuming the data at byte 44, allows for others before it.
    std::size_t at = 12;
    while (at + 8 <= w.size()) {
        // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended over the
        // higher bits.
        const std::uint32_t size = static_cast<unsigned char>(w[at + 4]) |
                                   static_cast<unsigned char>(w[at + 5]) << 8 |
                                   static_cast<unsigned char>(w[at + 6]) << 16 |
                                   static_cast<std::uint32_t>(static_cast<unsigned char>(w[at + 7])) << 24;
        if (w.compare(at, 4, "data") == 0) {
            std::vector<float> f(size / 4);
            std::memcpy(f.data(), w.data() + at + 8, f.size() * 4);
            // The values come back as stored, with 1.0 as full scale; the caller multiplies by
            // 32768 itself.
            return std::vector<double>(f.begin(), f.end());
        }
        // Chunks are padded to an even length and the size does not count the pad: a size of 5
        // moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    // With no data chunk the result is empty, and the caller's size check then fails.
    return {};
}

// A float output holds small values unrounded: the record's SNR is the
// file's, where 16-bit rounding adds noise of its own.
TEST(Listening, RecordMeasuresTheOutputsOwnEncoding) {
    temp_dir dir;
    const auto x16 = test_support::bytes_to_samples(read_file(SAMPLE));
    // The gain is -38.70 dB, a factor of about 0.0116: a sample of 10000 becomes about 116, small
    // enough for rounding to whole steps to matter.
    const double gain = std::pow(10.0, (-60.0 + 21.30) / 20.0);  // the sample at -60 dBov
    std::vector<float> quiet(x16.size());
    for (std::size_t i = 0; i < quiet.size(); ++i) {
        quiet[i] = static_cast<float>(x16[i] * gain / 32768.0);
    }
    test_support::write_file(dir.path("quiet.wav"), float_wav(quiet));
    // The order matters: both runs append to one report, so record 0 is the float WAV and record 1
    // the 16-bit raw file.
    for (const char* format : {"wav", "raw"}) {
        const auto r = run_program({"--quiet", "--report", dir.path("r.jsonl"), "--format", format,
                                    dir.path("quiet.wav"), dir.path(std::string("o.") + format),
                                    "40", "M"});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    const auto lines = records(dir.path("r.jsonl"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["output_encoding"], "FLOAT");
    EXPECT_NEAR(lines[0]["input_level_dbov"].get<double>(), -60.0, 0.02);
    std::vector<double> x(quiet.begin(), quiet.end());
    auto y = wav_floats(read_file(dir.path("o.wav")));
    ASSERT_EQ(y.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] *= 32768.0;
        y[i] *= 32768.0;
    }
    const double file_snr = *talverno::engine::measured_snr('M', x.data(), y.data(), x.size());
    EXPECT_NEAR(lines[0]["snr_db"].get<double>(), file_snr, 1e-3);
    EXPECT_NEAR(file_snr, 40.0 - 1.37, 0.5);
    EXPECT_EQ(lines[1]["output_encoding"], "PCM_16");
    EXPECT_LT(lines[1]["snr_db"].get<double>(), file_snr - 1.0);  // 36.8 dB here
}

TEST(Listening, PipesAreRefusedForPasses) {
    temp_dir dir;
    for (const char* option : {"--level", "--input-level"}) {
        const auto r = run_program({option, "-26", "-", dir.path("o.raw"), "20", "M"},
                                   test_support::stdin_kind::empty_pipe);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(" can't read - more than once"), std::string::npos) << r.out;
        // The refusal has to come before the output is opened, or a failed run would leave an
        // empty file behind.
        EXPECT_FALSE(test_support::file_exists(dir.path("o.raw")));
    }
    const auto s = run_program({"--snr", "20", "-", dir.path("o.raw"), "M"},
                               test_support::stdin_kind::empty_pipe);
    EXPECT_EQ(s.status, 1);
}

TEST(Listening, GainThatClipsIsSaid) {
    temp_dir dir;
    const auto r = run_program({"--level", "-3", SAMPLE, dir.path("o.raw"), "5", "M"});
    // Speech at -3 dBov active level clips, or the level cannot be reached.
    if (r.status == 0) {
        // When the level is reached, clipping must be both announced and counted: the text with a
        // count of zero must be absent.
        EXPECT_NE(r.out.find(" The gain clips the output"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(" Clipped ............... 0 samples"), std::string::npos) << r.out;
    } else {
        EXPECT_NE(r.out.find("can't reach a level of -3 dBov"), std::string::npos) << r.out;
    }
    // A run without gain shows that the zero-count text does appear when nothing clips, so its
    // absence above means something.
    const auto fine = run_program({SAMPLE, dir.path("p.raw"), "20", "M", "--"});
    EXPECT_NE(fine.out.find(" Clipped ............... 0 samples"), std::string::npos) << fine.out;
}

TEST(Listening, OptionFormTakesDecimalQOnlyAndNoCounterInALog) {
    temp_dir dir;
    // A parser that stops at the first bad character, such as strtod, would read 2O as 2 and 10dB
    // as 10, and would skip the space before 5. The option form must reject them all.
    for (const char* q : {"twenty", "2O", "10dB", " 5", ""}) {
        const auto r = run_program({"--quiet", SAMPLE, dir.path("o.raw"), q, "M"});
        EXPECT_EQ(r.status, 1) << q;
        EXPECT_NE(r.out.find("Q is not a decimal number: " + std::string(q)), std::string::npos)
            << r.out;
    }
    EXPECT_FALSE(test_support::file_exists(dir.path("o.raw")));
    // The four-argument form keeps its reading: 2O is 2.
    ASSERT_EQ(run_program({SAMPLE, dir.path("four.raw"), "2O", "M"}).status, 0);
    ASSERT_EQ(run_program({"--quiet", SAMPLE, dir.path("opt.raw"), "2", "M"}).status, 0);
    EXPECT_EQ(read_file(dir.path("four.raw")), read_file(dir.path("opt.raw")));
    // The counter: the four-argument form writes it anywhere, the option form
    // only to a terminal (the tests' output is a pipe).
    const auto four = run_program({SAMPLE, dir.path("a.raw"), "20", "M"});
    const auto opt = run_program({"--seed", "0", SAMPLE, dir.path("b.raw"), "20", "M"});
    EXPECT_NE(four.out.find('\b'), std::string::npos);
    EXPECT_EQ(opt.out.find('\b'), std::string::npos) << opt.out;
    EXPECT_NE(opt.out.find(" blocks ................  1284"), std::string::npos) << opt.out;
    // Equal bytes also show that the four-argument form uses seed 0.
    EXPECT_EQ(read_file(dir.path("a.raw")), read_file(dir.path("b.raw")));
}

// Every option --help lists, single-file and batch, is in the man page.
TEST(Listening, ManPageDocumentsEveryOption) {
    std::ifstream f(TALVERNO_MAN_PAGE);
    std::stringstream page;
    page << f.rdbuf();
    // If the page can't be opened this stays empty, and the searches below then fail instead of
    // passing unnoticed.
    std::string man = page.str();
    // Man pages write - as \-.
    man = std::regex_replace(man, std::regex(R"(\\-)"), "-");
    std::set<std::string> options;
    for (const auto& args : {std::vector<std::string>{"--help"},
                             std::vector<std::string>{"--batch", "x", "--help"}}) {
        const auto r = run_program(args);
        ASSERT_EQ(r.status, 0);
        // A letter must follow the two hyphens, so a bare -- is not taken for an option. The match
        // iterators refer to this regex and to r.out, so both must outlive the loop.
        const std::regex option(R"(--[a-z][a-z-]*)");
        for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), option);
             it != std::sregex_iterator(); ++it) {
            options.insert(it->str());
        }
    }
    // Keeps the loop below from passing on an empty set, should the help text or the pattern
    // change.
    EXPECT_GE(options.size(), 20u);
    for (const std::string& o : options) {
        EXPECT_NE(man.find(o), std::string::npos) << o << " is not in the man page";
    }
}

}  // namespace
