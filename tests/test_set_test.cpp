// A listening-test set through the built program: the condition list and its
// summary, blind code names and their key, the dry run, a seed per input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/csv.h"
#include "batch/test_set.h"
#include "tests/support.h"

namespace {

using test_support::file_exists;
using test_support::read_file;
using test_support::run_program;
using test_support::temp_dir;
using test_support::write_file;

const std::string SAMPLE = TALVERNO_SAMPLE;  // headerless, 48 kHz

// Two talkers: two stretches of the bundled sample, 2 s each.
void write_talkers(const temp_dir& dir) {
    // At 2 bytes a sample, 192000 bytes are 96000 samples, or 2 s at 48 kHz. The sample must hold
    // at least 384000 bytes for two full talkers; below 192000, the second substr throws.
    const std::string all = read_file(SAMPLE);
    write_file(dir.path("t1.raw"), all.substr(0, 192000));
    write_file(dir.path("t2.raw"), all.substr(192000, 192000));
}

// A CSV file as maps from its header's names.
std::vector<std::map<std::string, std::string>> csv_rows(const std::string& path) {
    // Record 0 is the header, so the rows start at 1, and a file with a header alone gives no
    // rows. A row shorter than the header makes at(k) throw instead of passing with a column
    // missing.
    const talverno::csv::result r = talverno::csv::read(read_file(path));
    // EXPECT, because a failed ASSERT can't return from a function that has a result.
    EXPECT_TRUE(r.error.empty()) << r.error;
    std::vector<std::map<std::string, std::string>> rows;
    for (std::size_t i = 1; i < r.records.size(); ++i) {
        std::map<std::string, std::string> row;
        for (std::size_t k = 0; k < r.records[0].fields.size(); ++k) {
            row[r.records[0].fields[k]] = r.records[i].fields.at(k);
        }
        rows.push_back(row);
    }
    return rows;
}

// The report holds one JSON object per line. Keyed by output path, a record can be found whatever
// the order of the lines; a second record for the same output would replace the first.
std::map<std::string, nlohmann::json> records_by_output(const std::string& path) {
    std::map<std::string, nlohmann::json> by;
    std::istringstream s(read_file(path));
    for (std::string line; std::getline(s, line);) {
        const auto j = nlohmann::json::parse(line);
        by[j["output"]] = j;
    }
    return by;
}

double number(const std::string& text) {
    // stod throws on an empty cell, so columns that may be empty are compared with "" and not
    // passed through here.
    return std::stod(text);
}

std::set<std::string> folder(const std::string& path) {
    // A folder that doesn't exist gives an empty set, the same as an empty folder. The set also
    // makes comparisons independent of the order in which the directory is listed.
    std::set<std::string> names;
    if (std::filesystem::exists(path)) {
        for (const auto& e : std::filesystem::directory_iterator(path)) {
            names.insert(e.path().filename().string());
        }
    }
    return names;
}

TEST(TestSet, ConditionListIsTheTestPlanWithTheRecordsFigures) {
    temp_dir dir;
    write_talkers(dir);
    // The reference is made once per talker, not once per mode, so there are 1 + 2 * 2 = 5
    // conditions, and with two talkers 10 rows.
    const auto r = run_program({"--conditions", "ref,10,20", "--mode", "M,N", "--input-level",
                                "-26", "--level", "-26", "--out-dir", dir.path("out"),
                                "--report", dir.path("r.jsonl"), "--condition-list",
                                dir.path("list.csv"), "--quiet", dir.path("t1.raw"),
                                dir.path("t2.raw")});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto rows = csv_rows(dir.path("list.csv"));
    const auto recs = records_by_output(dir.path("r.jsonl"));
    // The loops below index conditions by row and read rows in pairs, so a wrong count must stop
    // the test here.
    ASSERT_EQ(rows.size(), 10u);
    // By condition (in the list's order), then by talker.
    const std::vector<std::string> conditions = {"ref", "ref", "M_Q10", "M_Q10", "M_Q20",
                                                 "M_Q20", "N_Q10", "N_Q10", "N_Q20", "N_Q20"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.at("output"));
        EXPECT_EQ(row.at("condition"), conditions[i]);
        // Even rows are the first talker and odd rows the second, the order of the inputs on the
        // command line.
        EXPECT_EQ(row.at("input"), dir.path(i % 2 == 0 ? "t1.raw" : "t2.raw"));
        // Every figure is the record's, to the last bit.
        const auto& j = recs.at(row.at("output"));
        EXPECT_EQ(row.at("mode"), j["mode"]);
        EXPECT_EQ(row.at("seed"), std::to_string(j["seed"].get<long>()));
        EXPECT_EQ(row.at("status"), "ok");
        for (const char* key : {"input_level_dbov", "input_activity", "output_level_dbov",
                                "output_activity", "input_gain_db", "output_gain_db"}) {
            // Comparing with == means the list must print enough digits for the text to read back
            // as the same double.
            EXPECT_EQ(number(row.at(key)), j[key].get<double>()) << key;
        }
        EXPECT_EQ(row.at("clipped"), std::to_string(j["clipped"].get<long>()));
        EXPECT_EQ(row.at("output_gain_mode"), j["output_gain_mode"]);
        // The record holds an array with one level per channel; the talkers are mono, so the cell
        // is a single number.
        EXPECT_EQ(number(row.at("channel_output_levels_dbov")),
                  j["channel_output_levels_dbov"][0].get<double>());
        // The reference rows have mode R and carry neither an SNR nor a q, so their cells are
        // empty.
        if (j["mode"] == "R") {
            EXPECT_EQ(row.at("snr_db"), "");
            EXPECT_EQ(row.at("q"), "");
        } else {
            EXPECT_EQ(number(row.at("snr_db")), j["snr_db"].get<double>());
            EXPECT_EQ(number(row.at("q")), j["q"].get<double>());
        }
    }
    // The summary: one line per condition, its files, SNRs, levels and clipped samples.
    for (std::size_t c = 0; c < rows.size(); c += 2) {
        const auto& a = rows[c];
        const auto& b = rows[c + 1];
        // The summary prints two decimals, so the expected figures are formatted the same way and
        // compared as text.
        auto two = [](double v) {
            char t[32];
            std::snprintf(t, sizeof t, "%.2f", v);
            return std::string(t);
        };
        const double la = number(a.at("output_level_dbov")), lb = number(b.at("output_level_dbov"));
        std::string want = a.at("condition");
        // The newline before the name ties the match to the start of a line, and the space after
        // it keeps a name from matching a longer one that begins with it.
        const std::size_t at = r.out.find("\n" + want + " ");
        ASSERT_NE(at, std::string::npos) << r.out;
        // Cuts out the line without its newlines. With at = 10 and the next newline at 50, it
        // takes 39 characters from position 11.
        std::istringstream line(r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1));
        std::vector<std::string> cells;
        for (std::string cell; line >> cell;) {
            cells.push_back(cell);
        }
        // The cells are the condition, the number of files, the lowest, mean and highest SNR, the
        // lowest and highest output level, and the clipped samples.
        ASSERT_EQ(cells.size(), 8u) << line.str();
        EXPECT_EQ(cells[1], "2");
        if (a.at("mode") == "R") {
            EXPECT_EQ(cells[2], "-");
        } else {
            const double sa = number(a.at("snr_db")), sb = number(b.at("snr_db"));
            EXPECT_EQ(cells[2], two(std::min(sa, sb)));
            // The mean is taken over the dB values themselves, not over powers.
            EXPECT_EQ(cells[3], two((sa + sb) / 2));
            EXPECT_EQ(cells[4], two(std::max(sa, sb)));
        }
        EXPECT_EQ(cells[5], two(std::min(la, lb)));
        EXPECT_EQ(cells[6], two(std::max(la, lb)));
        // Clipped samples are added up over the files of the condition.
        EXPECT_EQ(cells[7], std::to_string(std::stol(a.at("clipped")) + std::stol(b.at("clipped"))));
    }
    EXPECT_NE(r.out.find("10 rows succeeded, 0 failed, 0 skipped\n"), std::string::npos);
}

TEST(TestSet, ManifestRowsAreSortedAsATestPlanAndFailuresListed) {
    temp_dir dir;
    write_talkers(dir);
    const std::string t1 = dir.path("t1.raw"), t2 = dir.path("t2.raw");
    // The rows mix conditions and talkers on purpose for the sort: t2 at 20, t1 at 5, t1 at 20,
    // and an input that doesn't exist at 5.
    write_file(dir.path("m.csv"), "input,output,q,mode\n" + t2 + "," + dir.path("a.raw") +
                                      ",20,M\n" + t1 + "," + dir.path("b.raw") + ",5,M\n" + t1 +
                                      "," + dir.path("c.raw") + ",20,M\n" + dir.path("none.raw") +
                                      "," + dir.path("d.raw") + ",5,M\n");
    const auto r = run_program({"--batch", dir.path("m.csv"), "--condition-list",
                                dir.path("list.csv"), "--quiet"});
    // One failed row makes the exit status 1, but the other rows are still written and the list
    // still names all four.
    EXPECT_EQ(r.status, 1) << r.out;  // the missing input
    const auto rows = csv_rows(dir.path("list.csv"));
    ASSERT_EQ(rows.size(), 4u);
    // Conditions in the order the manifest first names them; talkers likewise.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"M_Q20", "a.raw"}, {"M_Q20", "c.raw"}, {"M_Q5", "b.raw"}, {"M_Q5", "d.raw"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at("condition"), want[i].first);
        EXPECT_EQ(rows[i].at("output"), dir.path(want[i].second));
    }
    EXPECT_NE(rows[3].at("status").find("can't open input file"), std::string::npos);
    // Resumed: the rows whose outputs exist keep their places in the list, marked.
    const std::string done_before = read_file(dir.path("a.raw"));
    // The first run left a.raw, b.raw and c.raw, so those three rows are skipped. The row with the
    // missing input has no output to skip.
    const auto again = run_program({"--batch", dir.path("m.csv"), "--condition-list",
                                    dir.path("list2.csv"), "--skip-existing", "--quiet"});
    const auto resumed = csv_rows(dir.path("list2.csv"));
    ASSERT_EQ(resumed.size(), 4u) << again.out;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(resumed[i].at("output"), rows[i].at("output"));
        EXPECT_EQ(resumed[i].at("status"), "skipped (it exists)");
        // A skipped row is not processed, so the list has no figures for it.
        EXPECT_EQ(resumed[i].at("snr_db"), "");
    }
    EXPECT_EQ(read_file(dir.path("a.raw")), done_before);
    // These two look at the first run's list again: the failed row has no SNR, while a finished
    // one does.
    EXPECT_EQ(rows[3].at("snr_db"), "");
    EXPECT_NE(rows[0].at("snr_db"), "");
    // The summary counts the failed file, without figures of its own.
    EXPECT_NE(r.out.find("\nM_Q5 "), std::string::npos) << r.out;
}

TEST(TestSet, BlindCodesAreReproducibleAndTheKeyNamesTheirConditions) {
    temp_dir dir;
    write_talkers(dir);
    // Each run puts its key, list and report beside its output folder, not inside it, so that
    // folder() sees only the audio files. Options in extra follow the inputs on the command line.
    auto run = [&](const std::string& out, const std::string& seed,
                   std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--conditions", "ref,10", "--mode", "M,N",
                                         "--out-dir", dir.path(out), "--blind",
                                         dir.path(out + ".key.csv"), "--blind-seed", seed,
                                         "--condition-list", dir.path(out + ".csv"),
                                         "--report", dir.path(out + ".jsonl"), "--quiet",
                                         dir.path("t1.raw"), dir.path("t2.raw")};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(args);
    };
    ASSERT_EQ(run("a", "7").status, 0);
    ASSERT_EQ(run("b", "7").status, 0);
    ASSERT_EQ(run("c", "8").status, 0);
    const auto names = folder(dir.path("a"));
    // The reference and two modes at one Q make 3 conditions, and two talkers make 6 files.
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names, folder(dir.path("b")));  // the same seed, the same codes
    // Another seed must give other names for the same set.
    EXPECT_NE(names, folder(dir.path("c")));
    // Named runs of the same conditions, to compare the files with.
    ASSERT_EQ(run_program({"--conditions", "ref,10", "--mode", "M,N", "--out-dir",
                           dir.path("named"), "--quiet", dir.path("t1.raw"), dir.path("t2.raw")})
                  .status,
              0);
    const auto key = csv_rows(dir.path("a.key.csv"));
    ASSERT_EQ(key.size(), 6u);
    const auto list = csv_rows(dir.path("a.csv"));
    // The codes in the condition list, to check that it and the key speak of the same files.
    std::set<std::string> listed;
    for (const auto& row : list) {
        listed.insert(row.at("code"));
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto& k = key[i];
        if (i > 0) {
            // Strictly less, so this also shows that no code appears twice.
            EXPECT_LT(key[i - 1].at("code"), k.at("code"));  // sorted by code
        }
        EXPECT_EQ(k.at("code").size(), 6u);
        EXPECT_EQ(k.at("code").find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"),
                  std::string::npos);
        // The code replaces the whole file name; the folder and the extension stay.
        EXPECT_EQ(k.at("output"), dir.path("a/" + k.at("code") + ".raw"));
        EXPECT_TRUE(names.count(k.at("code") + ".raw"));
        EXPECT_TRUE(listed.count(k.at("code")));
        // The key's condition and talker are what the file holds.
        const std::string stem = k.at("input") == dir.path("t1.raw") ? "t1" : "t2";
        // A reference file has no Q or mode in its name: t1_ref.raw beside t1_Q10_M.raw.
        const std::string named = k.at("condition") == "ref"
                                      ? stem + "_ref.raw"
                                      : stem + "_Q10_" + k.at("mode") + ".raw";
        // Blinding may change only the name: the bytes must equal those of the named run, noise
        // included.
        EXPECT_EQ(read_file(k.at("output")), read_file(dir.path("named/" + named))) << named;
    }
    EXPECT_EQ(records_by_output(dir.path("a.jsonl")).at(key[0].at("output"))["code"],
              key[0].at("code"));
    // A template must hold the code, and the seed of the codes needs --blind.
    const auto no_code = run("d", "7", {"--name", "{stem}_{q}{ext}"});
    // With --blind, a template without {code} is refused.
    EXPECT_EQ(no_code.status, 1);
    const auto code = run("e", "7", {"--name", "set1-{code}{ext}"});
    ASSERT_EQ(code.status, 0);
    for (const auto& n : folder(dir.path("e"))) {
        EXPECT_EQ(n.rfind("set1-", 0), 0u) << n;
    }
    // Without --blind there are no codes, so {code} in the template is refused, and before the
    // output folder is made.
    EXPECT_EQ(run_program({"--conditions", "10", "--mode", "M", "--out-dir", dir.path("f"),
                           "--name", "{code}{ext}", dir.path("t1.raw")})
                  .status,
              1);
    EXPECT_FALSE(file_exists(dir.path("f")));
}

TEST(TestSet, BlindCodesFromASeedAreTheSameEverywhere) {
    const auto codes = talverno::blind_codes(7, 50);
    // A set drops duplicates, so a size of 50 means that the codes all differ.
    EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 50u);
    // A longer draw starts with the shorter one: the codes of a set do not
    // depend on how many files it has.
    const auto more = talverno::blind_codes(7, 80);
    // Compares the 50 codes with the first 50 of the 80.
    EXPECT_TRUE(std::equal(codes.begin(), codes.end(), more.begin()));
    // std::mt19937's sequence is specified: these are the codes on every machine.
    EXPECT_EQ(talverno::blind_codes(4, 2), (std::vector<std::string>{"86TF95", "YVYVGE"}));
    // Only the last part of the path is replaced, and the dot in the folder b.c is not taken for
    // an extension. A name without an extension gets none.
    EXPECT_EQ(talverno::blind_output("a/b.c/x.wav", "K2"), "a/b.c/K2.wav");
    EXPECT_EQ(talverno::blind_output("x", "K2"), "K2");
}

TEST(TestSet, DryRunSaysWhatWouldHappenAndWritesNothing) {
    temp_dir dir;
    write_talkers(dir);
    std::filesystem::create_directory(dir.path("out"));
    // One output exists already, so the dry run has both a file to replace and files to write. The
    // text shows later whether it was touched.
    write_file(dir.path("out/t1_Q10_M.raw"), "earlier");
    const std::vector<std::string> base = {"--conditions", "ref,10", "--mode", "M", "--out-dir",
                                           dir.path("out"), "--report", dir.path("r.jsonl"),
                                           "--condition-list", dir.path("l.csv"), "--dry-run"};
    // The inputs, and options such as --skip-existing, go after the common arguments.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        return run_program(args);
    };
    // Taken before the first run and compared at the end, so whatever a run leaves behind in
    // between shows up as a difference.
    const auto before = folder(dir.path(""));
    const auto r = with({dir.path("t1.raw"), dir.path("t2.raw")});
    EXPECT_EQ(r.status, 0) << r.out;
    // A line holds the output, the condition and the outcome, separated by tabs.
    EXPECT_NE(r.out.find(dir.path("out/t1_Q10_M.raw") + "\tM_Q10\twould replace a file\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(dir.path("out/t2_Q10_M.raw") + "\tM_Q10\twould be written\n"),
              std::string::npos);
    EXPECT_NE(r.out.find(dir.path("out/t1_ref.raw") + "\tref\twould be written\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("dry run: 4 rows, nothing was written\n"), std::string::npos);
    // Refused runs: the problem on the row it concerns.
    const auto twice = with({dir.path("t1.raw"), dir.path("t1.raw")});
    // The same input twice gives the same output names twice. A plan that can't run makes the dry
    // run itself exit with 1.
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.out.find("would be refused: output " + dir.path("out/t1_ref.raw") +
                             " is also the output of row 1"),
              std::string::npos)
        << twice.out;
    EXPECT_NE(twice.out.find("the run would be refused"), std::string::npos);
    // A row written over its own input fails when it runs: refused in the dry run too.
    write_file(dir.path("m.csv"), "input,output,q,mode\n" + dir.path("t1.raw") + "," +
                                      dir.path("t1.raw") + ",10,M\n");
    // This is a failure of one row (would fail), worded differently from a conflict that stops the
    // whole run (would be refused).
    const auto own = run_program({"--batch", dir.path("m.csv"), "--dry-run"});
    EXPECT_NE(own.out.find("\tM_Q10\twould fail: input and output are the same file\n"),
              std::string::npos)
        << own.out;
    // The manifest was not there when the folder was recorded, so it must go before the comparison
    // at the end.
    std::remove(dir.path("m.csv").c_str());
    const auto skip = with({"--skip-existing", dir.path("t1.raw")});
    EXPECT_NE(skip.out.find("\tM_Q10\twould be skipped (it exists)\n"), std::string::npos)
        << skip.out;
    // The condition list and the key are files of the run no row may write, nor each other.
    const auto list_is_input = run_program({"--conditions", "10", "--mode", "M", "--out-dir",
                                            dir.path("out"), "--condition-list",
                                            dir.path("t1.raw"), dir.path("t1.raw")});
    // This run and the next have no --dry-run, so the refusal has to come before a file is opened
    // for writing, or the input would be lost.
    EXPECT_EQ(list_is_input.status, 1);
    EXPECT_NE(list_is_input.out.find("--condition-list " + dir.path("t1.raw") +
                                     " is the input of row 1"),
              std::string::npos)
        << list_is_input.out;
    const auto key_is_list = run_program({"--conditions", "10", "--mode", "M", "--out-dir",
                                          dir.path("out"), "--condition-list", dir.path("k.csv"),
                                          "--blind", dir.path("k.csv"), dir.path("t1.raw")});
    EXPECT_EQ(key_is_list.status, 1);
    EXPECT_NE(key_is_list.out.find("--blind " + dir.path("k.csv") +
                                   " is also the file of --condition-list"),
              std::string::npos)
        << key_is_list.out;
    // The first talker was named as the condition list above; it must still hold its original
    // bytes.
    EXPECT_EQ(read_file(dir.path("t1.raw")), read_file(SAMPLE).substr(0, 192000));
    EXPECT_EQ(folder(dir.path("")), before);
    EXPECT_EQ(folder(dir.path("out")), std::set<std::string>{"t1_Q10_M.raw"});
    // The dry run announced this file as one to replace, yet its text stands.
    EXPECT_EQ(read_file(dir.path("out/t1_Q10_M.raw")), "earlier");
}

TEST(TestSet, InputSeedsGiveEachTalkerItsOwnNoise) {
    temp_dir dir;
    write_talkers(dir);
    // Runs a set and returns the seed reported for each input. The sets here have one condition
    // and one mode, so each input has one record and no seed overwrites another.
    auto seeds_of = [&](const std::string& out, std::vector<std::string> args) {
        args.insert(args.end(), {"--out-dir", dir.path(out), "--report", dir.path(out + ".jsonl"),
                                 "--quiet"});
        // EXPECT, since this lambda returns a value and ASSERT can't be used in it.
        EXPECT_EQ(run_program(args).status, 0);
        std::map<std::string, long> seeds;  // input -> seed
        for (const auto& [output, j] : records_by_output(dir.path(out + ".jsonl"))) {
            const std::string in = j["input"];
            // Keeps what follows the last slash, so the keys are t1.raw and t2.raw and don't
            // change with the temporary folder.
            seeds[in.substr(in.rfind('/') + 1)] = j["seed"].get<long>();
        }
        return seeds;
    };
    const std::vector<std::string> set = {"--conditions", "10", "--mode", "M", "--seed", "3"};
    auto plus = [&](std::vector<std::string> more) {
        std::vector<std::string> a = set;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const auto same = seeds_of("same", plus({dir.path("t1.raw"), dir.path("t2.raw")}));
    // Without --input-seeds, both talkers get the seed given by --seed, and so the same one.
    EXPECT_EQ(same.at("t1.raw"), 3);
    EXPECT_EQ(same.at("t2.raw"), 3);
    const auto by_position = seeds_of(
        "pos", plus({"--input-seeds", "position", dir.path("t1.raw"), dir.path("t2.raw")}));
    EXPECT_NE(by_position.at("t1.raw"), by_position.at("t2.raw"));
    // Positions count from 1 in the order of the command line. The value is compared with
    // input_seed called directly, which ties the program's option to the library's rule.
    EXPECT_EQ(by_position.at("t1.raw"),
              talverno::input_seed(3, talverno::seed_rule::position, 1, "t1.raw"));
    EXPECT_EQ(by_position.at("t2.raw"),
              talverno::input_seed(3, talverno::seed_rule::position, 2, "t2.raw"));
    // By name: the same seeds whatever the order of the inputs.
    const auto by_name = seeds_of(
        "name", plus({"--input-seeds", "name", dir.path("t1.raw"), dir.path("t2.raw")}));
    const auto swapped = seeds_of(
        "name2", plus({"--input-seeds", "name", dir.path("t2.raw"), dir.path("t1.raw")}));
    // The maps are keyed by file name, so they are equal only if each talker kept its seed when
    // the inputs changed places.
    EXPECT_EQ(by_name, swapped);
    EXPECT_NE(by_name.at("t1.raw"), by_name.at("t2.raw"));
    EXPECT_NE(by_name, by_position);
    // The file is the single-file form's at that seed.
    ASSERT_EQ(run_program({"--quiet", "--seed", std::to_string(by_name.at("t2.raw")),
                           dir.path("t2.raw"), dir.path("one.raw"), "10", "M"})
                  .status,
              0);
    // A seed from the report is enough to make the same file again on its own, byte for byte.
    EXPECT_EQ(read_file(dir.path("name/t2_Q10_M.raw")), read_file(dir.path("one.raw")));
    // A manifest: rows with a seed keep it, the others get their input's.
    write_file(dir.path("m.csv"), "input,output,q,mode,seed\n" + dir.path("t1.raw") + "," +
                                      dir.path("m1.raw") + ",10,M,\n" + dir.path("t2.raw") + "," +
                                      dir.path("m2.raw") + ",10,M,42\n");
    ASSERT_EQ(run_program({"--batch", dir.path("m.csv"), "--seed", "3", "--input-seeds", "name",
                           "--report", dir.path("m.jsonl"), "--quiet"})
                  .status,
              0);
    const auto m = records_by_output(dir.path("m.jsonl"));
    // The same base seed, 3, and the same rule give t1 the seed it had in the set above, although
    // it now comes from a manifest.
    EXPECT_EQ(m.at(dir.path("m1.raw"))["seed"].get<long>(), by_name.at("t1.raw"));
    EXPECT_EQ(m.at(dir.path("m2.raw"))["seed"].get<long>(), 42);
    const auto bad = run_program({"--conditions", "10", "--mode", "M", "--out-dir",
                                  dir.path("bad"), "--input-seeds", "random", dir.path("t1.raw")});
    // An unknown rule is refused before the output folder is created.
    EXPECT_EQ(bad.status, 1);
    EXPECT_FALSE(file_exists(dir.path("bad")));
}

}  // namespace
