// The parts of batch runs that need no audio: the CSV reader, manifests,
// condition sets, shards, checks between rows, partial files, the progress
// text and the report line.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "audio/same_file.h"
#include "batch/batch.h"
#include "batch/job_runner.h"
#include "batch/csv.h"
#include "batch/manifest.h"
#include "filejob/checks.h"
#include "filejob/file_job.h"
#include "filejob/partials.h"
#include "batch/pool.h"
#include "batch/progress.h"
#include "driver/report.h"
#include "filejob/report_file.h"
#include "tests/support.h"

namespace {

using namespace std::string_literals;

using talverno::batch_row;

// Keeps only the fields of each record, so a whole parse can be compared with a nested vector in
// one check. The line numbers dropped here are checked on their own in RecordsKnowTheirLines.
std::vector<std::vector<std::string>> fields_of(const talverno::csv::result& r) {
    std::vector<std::vector<std::string>> out;
    for (const auto& rec : r.records) {
        out.push_back(rec.fields);
    }
    return out;
}

TEST(Csv, ReadsTheFormat) {
    using rows = std::vector<std::vector<std::string>>;
    struct case_ {
        const char* text;
        rows expected;
    };
    // The text is a plain C string, so a case ends at its first NUL byte and none can be tried
    // here. The line-break cases pair up: LF and CRLF must give equal records, while a CRLF inside
    // quotes stays in the field byte for byte.
    const case_ cases[] = {
        {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
        {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
        {"a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},  // no final line break
        {"\xEF\xBB\xBF" "a,b\n", {{"a", "b"}}},    // byte-order mark
        {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},
        {"\"two\nlines\",z\n", {{"two\nlines", "z"}}},
        {"\"crlf\r\ninside\"\r\n", {{"crlf\r\ninside"}}},
        {"a,,\n", {{"a", "", ""}}},
        {"\"\",b\n", {{"", "b"}}},
        {"a\n\nb\n", {{"a"}, {""}, {"b"}}},  // a blank line is one empty field
        {"a\rb\n", {{"a\rb"}}},              // a lone CR is text
        {" a , b \n", {{" a ", " b "}}},     // blanks are kept
    };
    for (const auto& c : cases) {
        const auto r = talverno::csv::read(c.text);
        EXPECT_EQ(r.error, "") << c.text;
        EXPECT_EQ(fields_of(r), c.expected) << c.text;
    }
}

TEST(Csv, RecordsKnowTheirLines) {
    const auto r = talverno::csv::read("h\n\"a\nb\"\nc\r\nd\n");
    ASSERT_EQ(r.records.size(), 4u);
    EXPECT_EQ(r.records[0].line, 1);
    EXPECT_EQ(r.records[1].line, 2);
    EXPECT_EQ(r.records[2].line, 4);
    EXPECT_EQ(r.records[3].line, 5);
}

TEST(Csv, MalformedFieldsNameTheirLine) {
    struct case_ {
        const char* text;
        long line;
        const char* what;
    };
    const case_ cases[] = {
        {"a,b\n1,\"open\n", 2, "not closed"},
        {"a,b\n1,ab\"c\n", 2, "quote inside"},
        {"a,b\n\n1,\"c\"d\n", 3, "after a closing quote"},
    };
    for (const auto& c : cases) {
        const auto r = talverno::csv::read(c.text);
        EXPECT_EQ(r.error_line, c.line) << c.text;
        EXPECT_NE(r.error.find(c.what), std::string::npos) << r.error;
    }
}

TEST(Manifest, ReadsRowsWithTheirColumns) {
    // The header decides which column is which, so the order is free, case and surrounding blanks
    // in a name don't matter, and an unknown column such as notes is passed over. The second
    // argument is the seed for rows that name none.
    const auto m = talverno::parse_manifest(
        "notes,Mode, Q ,output,input,seed\r\n"
        "x,m,7.5,o1.wav,i1.wav,\r\n"
        "\r\n"
        "\"a, b\",S,-10,\"dir/o 2.flac\",i2.wav,42\r\n",
        9);
    ASSERT_TRUE(m.problems.empty()) << m.problems.front();
    ASSERT_EQ(m.rows.size(), 2u);
    EXPECT_EQ(m.rows[0].row, 1);
    EXPECT_EQ(m.rows[0].line, 2);
    EXPECT_EQ(m.rows[0].input, "i1.wav");
    EXPECT_EQ(m.rows[0].output, "o1.wav");
    EXPECT_EQ(m.rows[0].q_text, "7.5");
    // The manifest has a lower-case m here; the mode is stored in upper case, so later code has
    // one letter per mode to compare.
    EXPECT_EQ(m.rows[0].mode, 'M');
    EXPECT_EQ(m.rows[0].seed, 9u);  // empty seed: the default
    EXPECT_EQ(m.rows[1].row, 2);
    EXPECT_EQ(m.rows[1].line, 4);
    EXPECT_EQ(m.rows[1].output, "dir/o 2.flac");
    EXPECT_EQ(m.rows[1].mode, 'S');
    EXPECT_EQ(m.rows[1].seed, 42u);
    EXPECT_EQ(talverno::row_label(m.rows[1]), "manifest row 2 (line 4)");

    // A missing seed column must act as an empty seed field does: the row takes the default given
    // to the parser, here 5.
    const auto no_seed = talverno::parse_manifest("input,output,q,mode\na,b,1,N\n", 5);
    ASSERT_EQ(no_seed.rows.size(), 1u);
    EXPECT_EQ(no_seed.rows[0].seed, 5u);
}

TEST(Manifest, LinesOfSpacesAndTabsAreBlank) {
    const auto m = talverno::parse_manifest(
        "  \t\n"
        "input,output,q,mode\n"
        "   \n"
        "a.wav,b.wav,1,M\r\n"
        "\t\r\n"
        " \t \n"
        "c.wav,d.wav,2,N\n"
        "    ",
        0);
    ASSERT_TRUE(m.problems.empty()) << m.problems.front();
    ASSERT_EQ(m.rows.size(), 2u);
    EXPECT_EQ(m.rows[0].line, 4);
    EXPECT_EQ(m.rows[1].row, 2);
    EXPECT_EQ(m.rows[1].line, 7);
    // With nothing but blank lines no header is ever found, so the result is the empty-manifest
    // problem rather than a missing column.
    const auto only_blanks = talverno::parse_manifest(" \n\t\n", 0);
    ASSERT_FALSE(only_blanks.problems.empty());
    EXPECT_NE(only_blanks.problems[0].find("manifest is empty"), std::string::npos);
}

TEST(Manifest, EveryBadRowIsNamed) {
    // One bad row doesn't stop the parse: each is reported and reading goes on, so a user sees all
    // mistakes in one run. The s suffix on the last piece makes the joined literal a std::string
    // with its full length; as a C string the text would end at the NUL in row 12.
    const auto m = talverno::parse_manifest(
        "input,output,q,mode,seed\n"
        "a.wav,b.wav,10dB,M,\n"       // row 1: Q with a unit
        "a.wav,c.wav,10,X,\n"         // row 2: mode
        "a.wav,d.wav,10,M,-1\n"       // row 3: seed
        "a.wav,e.wav,10,M\n"          // row 4: a field short
        ",f.wav,10,M,\n"              // row 5: no input
        "a.wav,g.wav,10,M,4294967296\n"  // row 6: seed too large
        "a.wav,h.wav,,M,\n"           // row 7: empty Q
        "a.wav,i.wav, 10,M,\n"        // row 8: blank before Q
        "a.wav,j.wav,1e,M,\n"         // row 9: exponent without digits
        "a.wav,k.wav,10,MM,\n"        // row 10: mode
        "a.wav,l.wav,10,m,4294967295\n"  // row 11: good
        "a.wav,\"x.wav\0a\",10,M,\n"     // row 12: a NUL ends the file name early
        "\"a.wav\0b\",y.wav,10,M,\n"s,   // row 13: the same in the input
        0);
    // Twelve problems for thirteen rows, in row order. Row 11 is the good one and has no entry, so
    // the list goes from row 10 to row 12.
    std::vector<std::string> expected_starts = {
        "manifest row 1 (line 2): Q is not a decimal number",
        "manifest row 2 (line 3): unknown mode",
        "manifest row 3 (line 4): seed is not a whole number",
        "manifest row 4 (line 5): has 4 fields, the header 5",
        "manifest row 5 (line 6): input is empty",
        "manifest row 6 (line 7): seed is not a whole number",
        "manifest row 7 (line 8): Q is not a decimal number",
        "manifest row 8 (line 9): Q is not a decimal number",
        "manifest row 9 (line 10): Q is not a decimal number",
        "manifest row 10 (line 11): unknown mode",
        "manifest row 12 (line 13): output holds a NUL byte",
        "manifest row 13 (line 14): input holds a NUL byte",
    };
    ASSERT_EQ(m.problems.size(), expected_starts.size());
    for (std::size_t i = 0; i < expected_starts.size(); ++i) {
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test. The rest of each message may change without breaking it.
        EXPECT_EQ(m.problems[i].rfind(expected_starts[i], 0), 0u) << m.problems[i];
    }
    // The good row is still returned beside the problems, so a caller has to look at the problems
    // before it uses the rows. Its seed is the largest 32-bit value; row 6 has that plus one and
    // is refused.
    ASSERT_EQ(m.rows.size(), 1u);
    EXPECT_EQ(m.rows[0].seed, 4294967295u);
}

TEST(Manifest, HeaderProblems) {
    struct case_ {
        const char* text;
        const char* problem;
    };
    // Only the first problem is compared, so the order of checks matters: with the header
    // in,out,q,mode both input and output are missing, and input has to be named first. The last
    // case shows that an error of the CSV reader comes out as a manifest problem.
    const case_ cases[] = {
        {"", "manifest is empty"},
        {"\n\n", "manifest is empty"},
        {"input,output,q\na,b,1\n", "no column mode"},
        {"in,out,q,mode\na,b,1,M\n", "no column input"},
        {"input,output,q,mode,q\na,b,1,M,2\n", "column q appears twice"},
        {"input,output,q,mode\n", "header but no rows"},
        {"input,output,q,mode\na,\"b\n", "not closed"},
    };
    for (const auto& c : cases) {
        const auto m = talverno::parse_manifest(c.text, 0);
        ASSERT_FALSE(m.problems.empty()) << c.text;
        EXPECT_NE(m.problems[0].find(c.problem), std::string::npos) << m.problems[0];
        // After a header or CSV error no rows come back, not even those that could have been read,
        // unlike a bad row, which leaves the good ones in place.
        EXPECT_TRUE(m.rows.empty());
    }
}

TEST(Manifest, DecimalNumbersAreWhole) {
    // The whole text has to be one number. An exponent may be written with d as well as e, and
    // digits may be absent on one side of the point but not on both.
    for (const char* good : {"5", "-10", "+3", "7.5", ".5", "5.", "2e1", "1.5E-3", "1d1", "0"}) {
        EXPECT_TRUE(talverno::is_decimal_number(good)) << good;
    }
    // Hexadecimal, inf, nan and leading blanks would all pass strtod, so a check built on that
    // function alone would let them in. The comma form is refused too, as it would otherwise be
    // read as 1.
    for (const char* bad : {"", "-", ".", "5dB", "1e", "1e+", " 5", "5 ", "0x10", "inf", "nan",
                            "1,5", "--5", "5..0"}) {
        EXPECT_FALSE(talverno::is_decimal_number(bad)) << bad;
    }
}

TEST(Conditions, ListsAndRangesInExactDecimal) {
    using values_t = std::vector<std::string>;
    struct case_ {
        const char* list;
        values_t values;
    };
    // The steps must be exact decimals. Adding 0.1 in binary gives 0.30000000000000004 on the way
    // and ends just below 1, which would spoil the values' text. The text is also put in one form,
    // 7.50 as 7.5 and -0 as 0, so equal values are recognised as repeats and keep their first
    // place.
    const case_ cases[] = {
        {"5,10,20", {"5", "10", "20"}},
        {"5:40:5", {"5", "10", "15", "20", "25", "30", "35", "40"}},
        {"0:1:0.1", {"0", "0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9", "1"}},
        {"0:10:3", {"0", "3", "6", "9"}},  // stop not on a step
        {"10:-10:-7.5", {"10", "2.5", "-5"}},
        {"-10,7.50,0.25,-0", {"-10", "7.5", "0.25", "0"}},
        {"5,0:10:5,10", {"5", "0", "10"}},  // repeated values dropped
        {"3:3:1", {"3"}},
        {"1.000000001", {"1.000000001"}},
        {"+2", {"2"}},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(talverno::parse_conditions(c.list, error), c.values) << c.list;
        EXPECT_EQ(error, "") << c.list;
    }
}

TEST(Conditions, BadListsSayWhy) {
    struct case_ {
        const char* list;
        const char* error;
    };
    // The limits lie next to accepted values: nine decimals pass in the test above and ten fail
    // here, as does a whole part of ten digits. Exponents are refused, though a manifest's Q may
    // have one. A range whose step leads away from its stop is empty, and 0:100000:1 would give
    // 100001 values.
    const case_ cases[] = {
        {"", "not a Q value"},
        {"5,,10", "not a Q value"},
        {"5dB", "not a Q value"},
        {"1e1", "not a Q value"},
        {"0.0000000001", "not a Q value"},
        {"1000000000", "not a Q value"},
        {"5:40", "not a Q value or range"},
        {"1:2:3:4", "not a Q value or range"},
        {"5:40:0", "step is 0"},
        {"40:5:5", "range is empty"},
        {"5:40:-5", "range is empty"},
        {"0:100000:1", "more than 10000"},
    };
    for (const auto& c : cases) {
        std::string error;
        // Failure is shown by an empty list together with a text in error. No partial list comes
        // back: 5,,10 yields nothing, although 5 and 10 are fine by themselves.
        EXPECT_TRUE(talverno::parse_conditions(c.list, error).empty()) << c.list;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.list << ": " << error;
    }
}

TEST(Conditions, OutputNames) {
    struct case_ {
        const char* dir;
        const char* input;
        const char* q;
        char mode;
        const char* ext;
        const char* expected;
    };
    // The input's folder is dropped, and only the last extension moves behind the condition:
    // a.b.raw has the stem a.b. A given extension replaces the input's, an empty one keeps it, and
    // a slash at the end of the folder isn't doubled.
    const case_ cases[] = {
        {"out", "data/s01.wav", "5", 'M', "", "out/s01_Q5_M.wav"},
        {"out/", "s01.flac", "7.5", 'N', "", "out/s01_Q7.5_N.flac"},
        {"/tmp/x", "a.b.raw", "-10", 'S', "", "/tmp/x/a.b_Q-10_S.raw"},
        {"o", "noext", "0.25", 'M', "", "o/noext_Q0.25_M"},
        {"o", "s.raw", "20", 'M', ".wav", "o/s_Q20_M.wav"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(talverno::condition_output(c.dir, c.input, c.q, c.mode, c.ext), c.expected);
    }
}

TEST(Shards, EveryRowInExactlyOneShard) {
    for (long n : {1L, 2L, 3L, 7L}) {
        // One counter for each of the 50 rows, raised by each shard that takes the row. Comparing
        // the set of counts with {1} catches both faults at once: a 0 would be a row no shard
        // runs, a 2 a row run twice. Fifty isn't a multiple of 3 or 7, so uneven shards are
        // covered.
        std::vector<int> seen(50, 0);
        for (long k = 0; k < n; ++k) {
            talverno::shard_range s;
            std::string error;
            ASSERT_TRUE(talverno::parse_shard(std::to_string(k) + "/" + std::to_string(n), s, error));
            for (long row = 1; row <= 50; ++row) {
                batch_row r;
                r.row = row;
                if (s.takes(r)) {
                    ++seen[static_cast<std::size_t>(row - 1)];
                }
            }
        }
        EXPECT_EQ(std::set<int>(seen.begin(), seen.end()), std::set<int>{1}) << n;
    }
    talverno::shard_range s;
    std::string error;
    // Shards count from 0, so with two shards the last is 1/2, and 2/2 is out of range. 0/0 has no
    // shard to name. Blanks and extra parts are refused, not skipped.
    for (const char* bad : {"1", "2/2", "0/0", "-1/2", "a/b", "1/", "/2", "1/2/3", " 0/2"}) {
        EXPECT_FALSE(talverno::parse_shard(bad, s, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

batch_row row(long n, std::string input, std::string output) {
    batch_row r;
    r.row = n;
    r.line = n + 1;
    r.input = std::move(input);
    r.output = std::move(output);
    r.q_text = "10";
    return r;
}

TEST(RowChecks, DuplicateOutputsAndOutputsThatAreInputs) {
    test_support::temp_dir dir;
    const std::string a = dir.path("a.raw");
    test_support::write_file(a, "xx");
    ::symlink(a.c_str(), dir.path("link.raw").c_str());
    // The vector counts from 0 and the rows from 1, so rows[3] in the checks below is row 4. Paths
    // are compared by the file they lead to and not by their text, which is why rows 2 and 4
    // clash.
    const std::vector<batch_row> rows = {
        row(1, a, dir.path("o1.raw")),
        row(2, a, dir.path("sub/../o1.raw")),  // the same path as row 1's
        row(3, dir.path("b.raw"), a),          // row 1's input
        row(4, dir.path("c.raw"), dir.path("link.raw")),  // row 1's input through a link
        row(5, dir.path("d.raw"), dir.path("d.raw")),     // its own input: the run refuses it
        row(6, dir.path("e.raw"), dir.path("o6.raw")),
        row(7, "-", dir.path("o7.raw")),
        row(8, a, "-"),
        // Names of the batch's own partial files: row 1's, and another's as an input.
        row(9, a, talverno::partial_name(dir.path("o1.raw"), "3-1")),
        row(10, dir.path(".o6.talverno-partial.raw"), dir.path("o10.raw")),  // the older form
    };
    const auto problems = talverno::check_rows(rows);
    // Eight problems from ten rows: one each for rows 2, 3, 7, 8, 9 and 10, and two for row 4.
    // They come in row order, and within a row the clash with another output comes before the
    // clash with an input. Row 5 is left for the run, and rows 1 and 6 are fine.
    ASSERT_EQ(problems.size(), 8u);
    EXPECT_EQ(problems[0], "manifest row 2 (line 3): output " + rows[1].output +
                               " is also the output of manifest row 1 (line 2)");
    // File a is the input of rows 1, 2, 8 and 9, but only the first of them is named, so one bad
    // output doesn't give a message for each row that reads the file.
    EXPECT_EQ(problems[1], "manifest row 3 (line 4): output " + a +
                               " is the input of manifest row 1 (line 2)");
    // The link and row 3's output are one file, which is row 1's input.
    EXPECT_EQ(problems[2], "manifest row 4 (line 5): output " + rows[3].output +
                               " is also the output of manifest row 3 (line 4)");
    EXPECT_EQ(problems[3], "manifest row 4 (line 5): output " + rows[3].output +
                               " is the input of manifest row 1 (line 2)");
    EXPECT_EQ(problems[4],
              "manifest row 7 (line 8): - (standard input or output) can't be a batch row's file");
    EXPECT_EQ(problems[5].rfind("manifest row 8 (line 9): - ", 0), 0u);
    EXPECT_EQ(problems[6], "manifest row 9 (line 10): " + rows[8].output +
                               " has the form of a batch's partial file (.NAME.talverno-partial*)");
    EXPECT_EQ(problems[7].rfind("manifest row 10 (line 11): " + rows[9].input + " has the form", 0),
              0u);
    EXPECT_FALSE(talverno::is_partial_name(dir.path("o1.raw")));
    EXPECT_FALSE(talverno::is_partial_name(dir.path(".hidden.raw")));
}

TEST(RowChecks, NamesLookedUpOnceGiveTheKeysAndFilesOfEachLookUp) {
    // The lookups of one check find each folder's key once; every answer must be the
    // one-name functions'.
    test_support::temp_dir dir;
    const std::string a = dir.path("a.raw");
    test_support::write_file(a, "xx");
    std::filesystem::create_directory(dir.path("sub"));
    ::symlink(a.c_str(), dir.path("link.raw").c_str());
    ::symlink(dir.path("sub").c_str(), dir.path("sublink").c_str());
    ::symlink(dir.path("nowhere.raw").c_str(), dir.path("dangling.raw").c_str());
    // The same file as a, written relative to the current folder. It must get the same key as the
    // absolute name, or a clash between the two spellings would be missed.
    const std::string relative =
        std::filesystem::relative(a, std::filesystem::current_path()).string();
    // The names cover the ways a lookup by folder could differ from a direct one: missing files
    // and folders, dots in the middle and at the end, links to files and to folders, a link to
    // nothing, a file used as a folder, the root and the empty name.
    const std::vector<std::string> names = {
        a,
        dir.path("missing.raw"),
        dir.path("no/such/folder/x.raw"),
        dir.path("sub/../a.raw"),
        dir.path("sub/./b.raw"),
        dir.path("sub/.."),
        dir.path("sub/"),
        dir.path("link.raw"),
        dir.path("sublink/c.raw"),
        dir.path("sublink/../a.raw"),
        dir.path("dangling.raw"),
        dir.path("a.raw/inside"),
        relative,
        "relative-missing.raw",
        "/",
        "",
    };
    // One object serves both passes. In the first, names that share a folder already meet
    // remembered keys; in the second each answer can come from memory, so a wrongly stored one
    // shows up even if its first answer was right.
    talverno::audio::name_lookups lookups;
    for (int pass = 0; pass < 2; ++pass) {  // the second from what the first looked up
        for (const std::string& n : names) {
            EXPECT_EQ(lookups.key(n), talverno::audio::path_key(n)) << n;
            talverno::audio::file_id one{}, many{};
            const bool found = talverno::audio::identify(n, one);
            EXPECT_EQ(lookups.identify(n, many), found) << n;
            // The two ids are compared only when the file was found; for a missing file the return
            // values just have to agree.
            EXPECT_TRUE(!found || one == many) << n;
            // Each name is paired with each, itself included, in both orders, so an answer that
            // depends on which side was looked up first would be caught.
            for (const std::string& m : names) {
                EXPECT_EQ(lookups.same_file({n}, {m}), talverno::audio::same_file({n}, {m}))
                    << n << " and " << m;
            }
        }
    }
}

TEST(BatchRows, RowsOfOneSeedBuildOneGaussianTable) {
    // Rows sharing a run's tables: one table per seed, and the bytes of rows run alone.
#ifdef TALVERNO_PLAIN_PROCESSOR
    GTEST_SKIP() << "the plain processor runs one stream per process, with seed 0";
#endif
    test_support::temp_dir dir;
    const auto samples = test_support::random_samples(30000, 11, 12000);
    test_support::write_file(dir.path("in.raw"),
                             std::string(reinterpret_cast<const char*>(samples.data()),
                                         samples.size() * sizeof(samples[0])));
    struct row_case {
        const char* q;
        char mode;
        std::uint32_t seed;
        std::uint64_t builds_after;
    };
    // The last number is the total of tables built so far. Row 2 has another Q and mode but the
    // same seed, so it stays at 1. Row 3 brings seed 4 in mode S, which builds none; row 4 needs
    // seed 4's table and makes it 2. Row 5 returns to seed 3 and still finds 2, so older tables
    // have to be kept.
    const row_case rows[] = {{"20", 'M', 3, 1}, {"5", 'N', 3, 1}, {"20", 'S', 4, 1},
                             {"20", 'M', 4, 2}, {"12.5", 'M', 3, 2}};
    talverno::engine::gauss_tables tables;
    talverno::partial_files partials;
    std::FILE* quiet = std::fopen("/dev/null", "w");
    ASSERT_NE(quiet, nullptr);
    const talverno::job options;
    long n = 0;
    for (const row_case& c : rows) {
        ++n;
        batch_row r = row(n, dir.path("in.raw"), dir.path("shared" + std::to_string(n) + ".raw"));
        r.q_text = c.q;
        r.mode = c.mode;
        r.seed = c.seed;
        talverno::run_record shared, alone;
        EXPECT_TRUE(talverno::run_row_atomically(r, options, false, quiet, partials, shared, {},
                                                 &tables));
        EXPECT_EQ(shared.status, "ok");
        EXPECT_EQ(tables.builds(), c.builds_after) << "row " << n;
        // The same row run without shared tables, into a file of its own so that the shared result
        // isn't overwritten. Equal bytes prove that sharing changes the cost of a row and not its
        // result.
        batch_row own = r;
        own.output = dir.path("alone" + std::to_string(n) + ".raw");
        EXPECT_TRUE(talverno::run_row_atomically(own, options, false, quiet, partials, alone));
        EXPECT_EQ(test_support::read_file(r.output), test_support::read_file(own.output))
            << "row " << n;
    }
    std::fclose(quiet);
}

// Writes text through a descriptor of partial_files::create and closes it.
void write_fd(int fd, const std::string& text) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// The files in a folder whose names have the partial form.
std::set<std::string> partials_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (talverno::is_partial_name(e.path().string())) {
            names.insert(e.path().string());
        }
    }
    return names;
}

TEST(PartialFiles, NamesKeepTheExtensionLastAndFitTheSystem) {
    EXPECT_EQ(talverno::partial_name("out/a.wav", "812-3"), "out/.a.talverno-partial-812-3.wav");
    EXPECT_EQ(talverno::partial_name("noext", "1-2"), ".noext.talverno-partial-1-2");
    EXPECT_EQ(talverno::partial_name("x/a.b.flac", "1-2"), "x/.a.b.talverno-partial-1-2.flac");
    // A stem too long for a file name with the tag is cut, at a character.
    for (const std::string unit : {"a", "\xc3\xa9", "\xe2\x82\xac"}) {
        std::string stem;
        // Fills the stem with whole characters of one, two or three bytes up to 250 bytes, which
        // fits a file name alone but not with the leading dot, tag and extension added.
        while (stem.size() + unit.size() <= 250) {
            stem += unit;
        }
        const std::string name = talverno::partial_name("d/" + stem + ".wav", "99999-12");
        ASSERT_EQ(name.rfind("d/.", 0), 0u);
        const std::string file = name.substr(2);
        EXPECT_LE(file.size(), 255u);
        // The cut may drop no more than it must. The dot and the 30-byte tail leave 224 bytes for
        // the stem. With three-byte characters 74 fit, which is 222 bytes and a name of 253,
        // exactly this lower bound; one- and two-byte characters fill all 255.
        EXPECT_GE(file.size(), 255u - unit.size() + 1);
        const std::string tail = ".talverno-partial-99999-12.wav";
        ASSERT_EQ(file.substr(file.size() - tail.size()), tail);
        // Taking away the dot and the tail leaves the stem's bytes, which must be a whole number
        // of characters. A cut through a UTF-8 sequence would leave an invalid file name.
        EXPECT_EQ((file.size() - 1 - tail.size()) % unit.size(), 0u) << "cut inside a character";
        EXPECT_TRUE(talverno::is_partial_name(name));
    }
    // Every form, also the one without a tag, is reserved.
    EXPECT_TRUE(talverno::is_partial_name("out/.a.talverno-partial.wav"));
    EXPECT_TRUE(talverno::is_partial_name(".a.talverno-partial"));
    // The form needs the leading dot and counts only in the file's own name. A folder with such a
    // name doesn't make the files in it partial ones.
    EXPECT_FALSE(talverno::is_partial_name("a.talverno-partial.wav"));
    EXPECT_FALSE(talverno::is_partial_name(".talverno-partial/a.wav"));
}

TEST(PartialFiles, CreateCommitAbandonAndCancel) {
    test_support::temp_dir dir;
    talverno::partial_files files;
    const std::string out = dir.path("o.raw");
    std::string partial, reason;

    test_support::write_file(out, "old");
    // The tag is the process id and a counter that starts at 1. While the new bytes are being
    // written the output isn't touched, so abandon has only the partial file to remove and the old
    // result is still whole.
    write_fd(files.create(out, partial, reason), "new");
    EXPECT_EQ(partial, talverno::partial_name(out, std::to_string(::getpid()) + "-1"));
    EXPECT_TRUE(test_support::file_exists(partial));
    files.abandon(partial);
    EXPECT_FALSE(test_support::file_exists(partial));
    EXPECT_EQ(test_support::read_file(out), "old");

    // A name already taken (by a killed run, or another process with this
    // id) is left as it is, and another one is made.
    const std::string taken = talverno::partial_name(out, std::to_string(::getpid()) + "-2");
    test_support::write_file(taken, "left by a killed run");
    ::chmod(out.c_str(), 0600);  // a private output stays private
    write_fd(files.create(out, partial, reason), "new");
    EXPECT_NE(partial, taken);
    EXPECT_EQ(test_support::read_file(taken), "left by a killed run");
    EXPECT_TRUE(files.commit(partial, out));
    EXPECT_FALSE(test_support::file_exists(partial));
    EXPECT_EQ(test_support::read_file(out), "new");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // Commit replaces the output with a new file, so the old file's permissions would be lost
    // unless they were carried over. The mask removes the file type bits and leaves the
    // permissions to compare.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::remove(taken.c_str());

    // Folders are made; a folder as the output, or a file as a folder, is refused.
    const std::string deep = dir.path("x/y/z.raw");
    write_fd(files.create(deep, partial, reason), "z");
    EXPECT_TRUE(files.commit(partial, deep));
    EXPECT_EQ(test_support::read_file(deep), "z");
    // x is now a folder, made for the output above. The refusal has to come at create, before any
    // work is done, as a file couldn't be renamed over a folder at the end. The partial name is
    // cleared, so no stale one is left to commit or abandon.
    EXPECT_EQ(files.create(dir.path("x"), partial, reason), -1);
    EXPECT_EQ(reason, "Is a directory");
    EXPECT_EQ(partial, "");
    test_support::write_file(dir.path("file"), "");
    const std::string under_file = dir.path("file/z.raw");
    EXPECT_EQ(files.create(under_file, partial, reason), -1);
    EXPECT_FALSE(reason.empty());

    // Cancelled: what is being written goes, nothing new is made or renamed.
    std::string other, late;
    // Two states are set up for the cancel: this file still has an open descriptor, while the next
    // one is written and closed but not committed. Both must lose their names.
    const int fd = files.create(dir.path("p.raw"), other, reason);
    write_fd(files.create(out, late, reason), "late");
    files.cancel();
    EXPECT_FALSE(test_support::file_exists(other));
    EXPECT_FALSE(test_support::file_exists(late));
    // On POSIX systems a removed file lives on while a descriptor is open, so a writer that hasn't
    // noticed the cancel can finish its write without an error, and no name comes back.
    write_fd(fd, "still writing");  // into a file without a name
    EXPECT_FALSE(test_support::file_exists(other));
    EXPECT_EQ(files.create(dir.path("p.raw"), partial, reason), -1);
    EXPECT_TRUE(partials_in(dir.path("")).empty());
    // A commit that arrives after the cancel has to fail and leave the output alone: it still
    // reads "new" and not "late".
    EXPECT_FALSE(files.commit(late, out));
    EXPECT_EQ(test_support::read_file(out), "new");
}

// Two writers of one output (two processes, here two sets of partial files
// in one): each has its own file, and the output is the one renamed last.
TEST(PartialFiles, WritersOfOneOutputHaveTheirOwnFiles) {
    test_support::temp_dir dir;
    const std::string out = dir.path("o.flac");
    // Two objects in one process share the process id and start their counters alike, so both
    // would choose the same name first. This stands in for two processes that meet on one output.
    talverno::partial_files first, second;
    std::string a, b, reason;
    const int fa = first.create(out, a, reason);
    const int fb = second.create(out, b, reason);  // the same counter: the name is taken
    EXPECT_NE(a, b);
    write_fd(fa, "first's result");
    write_fd(fb, "second's");
    EXPECT_EQ(test_support::read_file(a), "first's result");
    // Each commit renames a complete file over the output, so a reader sees the first result or
    // the second whole, never a mixture. The later commit wins without an error for either side.
    EXPECT_TRUE(first.commit(a, out));
    EXPECT_EQ(test_support::read_file(out), "first's result");
    EXPECT_TRUE(second.commit(b, out));
    EXPECT_EQ(test_support::read_file(out), "second's");
    EXPECT_TRUE(partials_in(dir.path("")).empty());
}

// A run removes the partial files no run holds any more (a killed run's),
// never one being written, nor other files.
TEST(PartialFiles, DeadPartialFilesAreRemovedLiveOnesKept) {
    test_support::temp_dir dir;
    const std::string out = dir.path("sub/o.wav");
    talverno::partial_files live;
    std::string writing, reason;
    // The helper closes the descriptor, yet the file must still count as being written: live holds
    // it until the commit, and that hold is what keeps it from being removed below. Create also
    // makes the folder sub, which the files written next need.
    write_fd(live.create(out, writing, reason), "being written");
    // Written as plain files that no set of partial files holds, which is the state a killed run
    // leaves behind. The tag alone doesn't decide: the file held by live has one too and is kept.
    const std::string dead = talverno::partial_name(out, "4242-7");
    const std::string dead_elsewhere = talverno::partial_name(dir.path("other/x.raw"), "4242-8");
    const std::string untagged = dir.path("sub/.o.talverno-partial.wav");  // the older form
    test_support::write_file(dead, "killed");
    std::filesystem::create_directories(dir.path("other"));
    test_support::write_file(dead_elsewhere, "killed");
    test_support::write_file(untagged, "older program");
    test_support::write_file(dir.path("sub/o.wav"), "an output");
    std::filesystem::create_directories(dir.path("sub/.d.talverno-partial-1-1"));  // a folder
    ASSERT_EQ(::mkfifo(dir.path("sub/.f.talverno-partial-1-2").c_str(), 0600), 0);  // opened without a wait

    // The folders of the outputs named, once each; one not made yet.
    EXPECT_EQ(talverno::remove_dead_partials({out, dir.path("sub/p.raw"), dir.path("none/q.raw")}), 1);
    EXPECT_FALSE(test_support::file_exists(dead));
    EXPECT_TRUE(test_support::file_exists(dead_elsewhere));  // not a folder of these outputs
    EXPECT_EQ(test_support::read_file(writing), "being written");
    EXPECT_EQ(test_support::read_file(untagged), "older program");
    EXPECT_EQ(test_support::read_file(dir.path("sub/o.wav")), "an output");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path("sub/.d.talverno-partial-1-1")));
    EXPECT_TRUE(std::filesystem::is_fifo(dir.path("sub/.f.talverno-partial-1-2")));
    EXPECT_TRUE(live.commit(writing, out));
    EXPECT_EQ(test_support::read_file(out), "being written");
    // Names relative to the current folder: their folder is ".".
    const std::string cwd = std::filesystem::current_path().string();
    // The current folder belongs to the whole process, so it is set back right after the call.
    // Otherwise later tests would run inside a temporary folder that is about to be removed.
    std::filesystem::current_path(dir.path("other"));
    EXPECT_EQ(talverno::remove_dead_partials({"x.raw"}), 1);
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(test_support::file_exists(dead_elsewhere));
}

// The queue that takes rows' syncs: every posted task runs, also those still
// queued when it is destroyed; no more than `limit` wait at once.
TEST(TaskQueue, RunsEveryTaskAndHoldsProducersBack) {
    std::atomic<int> done{0}, queued{0}, most{0};
    {
        // Three threads and a limit of two waiting tasks. The inner block ends the queue's life
        // before the counts are read, so its destructor has to run what is still queued; a task
        // dropped there would leave done below 200.
        talverno::task_queue queue(3, 2);
        for (int i = 0; i < 200; ++i) {
            const int now = ++queued;
            // Raises the maximum without a lock. When the exchange fails, m is reloaded with the
            // current value and the condition is tested again, so the loop ends once the value is
            // stored or a higher one is already there.
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            queue.post([&] {
                --queued;
                // Makes the tasks slower than the loop that posts them, so the queue fills up and
                // post has to wait. With instant tasks the limit might never be reached.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                ++done;
            });
        }
    }
    EXPECT_EQ(done.load(), 200);
    // Queued and not yet started: at most the limit, plus the one being posted
    // and those the three threads have taken but not yet counted.
    EXPECT_LE(most.load(), 2 + 1 + 3);
}

TEST(Progress, Text) {
    // The arguments are rows done, rows in all, seconds of audio, seconds elapsed, work done and
    // work in all. Before any time has passed or work is done there is nothing to divide by, so
    // the speed is 0x and the time left is shown as dashes.
    EXPECT_EQ(talverno::progress_text(0, 200, 0.0, 0.0, 0.0, 100.0),
              "0/200 rows, 0.00 h of audio, 0x real time, -- left");
    // A quarter of the work in 30 s: 90 s left; 1800 s of audio in 30 s.
    EXPECT_EQ(talverno::progress_text(50, 200, 1800.0, 30.0, 25.0, 100.0),
              "50/200 rows, 0.50 h of audio, 60x real time, 0:01:30 left");
    // Without work weights the rows count.
    EXPECT_EQ(talverno::progress_text(1, 3, 36.0, 3700.0, 0.0, 0.0),
              "1/3 rows, 0.01 h of audio, 0x real time, 2:03:20 left");
    EXPECT_EQ(talverno::progress_text(3, 3, 7200.0, 10.0, 5.0, 5.0),
              "3/3 rows, 2.00 h of audio, 720x real time, 0:00:00 left");
}

TEST(Report, LineHasEveryField) {
    talverno::run_record r;
    r.row = 7;
    r.input = "in \"1\".wav";
    r.output = "out.flac";
    r.input_format = "WAV";
    r.input_encoding = "PCM_16";
    r.rate = 16000;
    r.channels = 2;
    r.frames = 160000;
    // A float whose nearest value isn't 0.1. Widened to double it would print as 0.10000000149, so
    // the line has to carry the short decimal that the user gave; the checks on the number and on
    // its text below both depend on that.
    r.q = 0.1f;
    r.mode = 'N';
    r.seed = 4294967295u;
    r.resampled = true;
    r.snr_db = 12.5;
    r.wall_seconds = 0.25;
    const std::string line = talverno::report_line(r);
    // The report holds one JSON object on each line, so a line break inside the text would split a
    // record. The writer of the file adds the break, not this function.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["row"], 7);
    EXPECT_EQ(j["input"], "in \"1\".wav");
    EXPECT_EQ(j["output"], "out.flac");
    EXPECT_EQ(j["input_format"], "WAV");
    EXPECT_EQ(j["input_encoding"], "PCM_16");
    EXPECT_EQ(j["rate"], 16000);
    EXPECT_EQ(j["channels"], 2);
    EXPECT_EQ(j["frames"], 160000);
    EXPECT_EQ(j["q"].get<double>(), 0.1);
    EXPECT_EQ(j["mode"], "N");
    EXPECT_EQ(j["seed"], 4294967295u);
    EXPECT_EQ(j["resampled"], true);
    EXPECT_EQ(j["snr_db"], 12.5);
    EXPECT_EQ(j["wall_seconds"], 0.25);
    // The record above never sets a status: a fresh one starts as ok, and a failing run has to
    // replace it.
    EXPECT_EQ(j["status"], "ok");
    EXPECT_NE(line.find("\"q\":0.1,"), std::string::npos) << line;
    // Compact, in this order: the text a JSON writer gives for the same object.
    EXPECT_EQ(nlohmann::ordered_json::parse(line).dump(), line);

    // A failed run: what it never learnt is null; no row in the single-file form.
    talverno::run_record failed;
    failed.input = "x";
    failed.output = "y";
    failed.q = 5.0f;
    // JSON has no infinity, so the SNR must come out as null; written as inf it would make the
    // line unreadable to a parser.
    failed.snr_db = std::numeric_limits<double>::infinity();
    failed.status = "can't open input file: x";
    failed.output = "y\xff\x01";  // invalid UTF-8 is replaced, a control character escaped
    const std::string failed_line = talverno::report_line(failed);
    EXPECT_EQ(nlohmann::ordered_json::parse(failed_line).dump(), failed_line);
    const auto f = nlohmann::json::parse(failed_line);
    // The byte ff can't occur in UTF-8 and becomes U+FFFD, whose three bytes are ef bf bd. The
    // control character survives as an escape, so the parser gives it back unchanged.
    EXPECT_EQ(f["output"], "y\xef\xbf\xbd\u0001");
    // The row key is left out altogether, whereas the values below are present as null. Code that
    // reads reports has to allow for both forms.
    EXPECT_FALSE(f.contains("row"));
    for (const char* key : {"input_format", "input_encoding", "rate", "channels", "frames",
                            "resampled", "snr_db"}) {
        EXPECT_TRUE(f[key].is_null()) << key;
    }
    EXPECT_EQ(f["status"], "can't open input file: x");
}

}  // namespace

namespace {

TEST(Conditions, ReferenceKeepsItsPlaceOnce) {
    std::string error;
    EXPECT_EQ(talverno::parse_conditions("ref,5:15:5", error),
              (std::vector<std::string>{"ref", "5", "10", "15"}));
    // The word is taken in either case and stored in lower case, so the second spelling counts as
    // a repeat and is dropped like a repeated number.
    EXPECT_EQ(talverno::parse_conditions("5,REF,10,ref", error),
              (std::vector<std::string>{"5", "ref", "10"}));
    EXPECT_EQ(talverno::parse_conditions("5,10,ref", error),
              (std::vector<std::string>{"5", "10", "ref"}));
    // The reference isn't a number, so it can't be the end of a range; it may stand only as an
    // item of its own.
    EXPECT_TRUE(talverno::parse_conditions("ref:5:1", error).empty());
    EXPECT_NE(error, "");
}

TEST(Conditions, NamesFromTemplates) {
    // The stem and the extension come from the input's name, and the caller fills in the
    // condition. The two copies below show the other kinds of row: one by SNR has an empty Q, and
    // the reference has the word ref in both places and mode R.
    talverno::name_fields q = talverno::condition_fields("data/s01.wav", "");
    q.q = "7.5";
    q.mode = 'N';
    q.seed = 42;
    talverno::name_fields snr = q;
    snr.q.clear();
    snr.snr = "-5";
    talverno::name_fields ref = q;
    ref.q = ref.snr = "ref";
    ref.mode = 'R';
    struct case_ {
        const char* name_template;
        const talverno::name_fields* f;
        const char* name;  // "" when refused
    };
    // The width pads the whole part with zeros and leaves the fraction out: 7.5 with 02 is 07.5. A
    // sign counts in the width, so -5 with 03 is -05, and the word ref isn't padded. Doubled
    // braces stand for one, so {{{stem}}} is a brace, the stem and a brace.
    const case_ cases[] = {
        {"{stem}_Q{q:02}_{mode}{ext}", &q, "s01_Q07.5_N.wav"},
        {"{stem}_Q{q:03}_{mode}{ext}", &q, "s01_Q007.5_N.wav"},
        {"{q}-{seed:05}{ext}", &q, "7.5-00042.wav"},
        {"{stem}_SNR{snr:03}{ext}", &snr, "s01_SNR-05.wav"},
        {"{stem}_Q{q:02}_{mode}{ext}", &ref, "s01_Qref_R.wav"},
        {"{{{stem}}}", &q, "{s01}"},
        {"{stem}_{snr}", &q, ""},   // by Q: no SNR
        {"{stem}_{q}", &snr, ""},   // by SNR: the Q is found in the run
        {"{stem}_{talker}", &q, ""},
        {"{stem}_{q:2}", &q, ""},
        {"{stem", &q, ""},
        {"stem}", &q, ""},
    };
    for (const case_& c : cases) {
        std::string error;
        EXPECT_EQ(talverno::expand_name(c.name_template, *c.f, error), c.name) << c.name_template;
        // The name and the error must agree: a refused template gives an empty name and a reason,
        // a good one a name and no reason. A field that exists but is empty for this row is
        // refused like an unknown one, since it would leave a gap in the name.
        EXPECT_EQ(error.empty(), *c.name != '\0') << c.name_template << ": " << error;
    }
    EXPECT_EQ(talverno::default_name(q), "s01_Q7.5_N.wav");
    EXPECT_EQ(talverno::default_name(snr), "s01_SNR-5_N.wav");
    // The reference's default name leaves out the mode, unlike the names by Q and by SNR above it.
    EXPECT_EQ(talverno::default_name(ref), "s01_ref.wav");
}

TEST(Manifest, SnrColumnAndReferenceRows) {
    // A row is set by a Q or by an SNR, never both, and only the reference may have neither. The
    // value in row 7 ends in the letter O, not a zero. Row 5 has neither and is reported as a bad
    // Q, as its SNR field is empty too.
    const auto m = talverno::parse_manifest(
        "input,output,q,snr,mode\n"
        "a.wav,b.wav,10,,M\n"     // row 1: by Q
        "a.wav,c.wav,,20,N\n"     // row 2: by SNR
        "a.wav,d.wav,,,R\n"       // row 3: the reference
        "a.wav,e.wav,10,20,M\n"   // row 4: both
        "a.wav,f.wav,,,M\n"       // row 5: neither
        "a.wav,g.wav,,20,S\n"     // row 6: an SNR in mode S
        "a.wav,h.wav,,2O,M\n",    // row 7: not a number
        0);
    const std::vector<std::string> expected_starts = {
        "manifest row 4 (line 5): has both a Q and an SNR",
        "manifest row 5 (line 6): Q is not a decimal number",
        "manifest row 6 (line 7): an SNR needs mode M or N",
        "manifest row 7 (line 8): SNR is not a decimal number",
    };
    ASSERT_EQ(m.problems.size(), expected_starts.size());
    for (std::size_t i = 0; i < expected_starts.size(); ++i) {
        EXPECT_EQ(m.problems[i].rfind(expected_starts[i], 0), 0u) << m.problems[i];
    }
    ASSERT_EQ(m.rows.size(), 3u);
    EXPECT_EQ(m.rows[0].q_text, "10");
    EXPECT_EQ(m.rows[1].snr_text, "20");
    EXPECT_EQ(m.rows[1].q_text, "");
    EXPECT_EQ(m.rows[2].mode, 'R');
    // Either column is enough. With only snr in the header the missing q is no problem; with
    // neither, the message names q.
    const auto only_snr = talverno::parse_manifest("input,output,snr,mode\na,b,20,M\n", 0);
    EXPECT_TRUE(only_snr.problems.empty());
    const auto none = talverno::parse_manifest("input,output,mode\na,b,M\n", 0);
    ASSERT_FALSE(none.problems.empty());
    EXPECT_NE(none.problems[0].find("no column q"), std::string::npos);
}

}  // namespace

// A line the file has no room for (here a file size limit, as a full disk
// would) is taken back: the report keeps its earlier lines and no fragment.
TEST(Report, ALineCutShortIsTakenBackWhole) {
    test_support::temp_dir dir;
    const std::string path = dir.path("r.jsonl");
    const std::string before = "{\"status\":\"ok\"}\n";
    test_support::write_file(path, before);
    // The size limit holds for a whole process and, once its hard value is lowered, an ordinary
    // process can't raise it again. So the child takes it on, and the parent stays free to write
    // the second report and the tests after it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for 100 more bytes; a write beyond them is cut short, not a signal.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(before.size() + 100),
                           static_cast<rlim_t>(before.size() + 100)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        talverno::report_file report;
        std::string error;
        talverno::run_record r;
        r.input = std::string(2000, 'a');
        // The 2000-byte input makes the line far longer than the 100 bytes left. The write must
        // report the failure, and close must report it again, so a caller that looks only at close
        // still learns that a line was lost.
        const bool opened = report.open(path, error);
        const bool written = report.write(r);
        const bool closed = report.close();
        ::_exit(opened && !written && !closed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child leaves through _exit, which skips the exit handlers and buffers copied from the
    // parent; otherwise it could print the parent's pending output a second time. Its checks come
    // back only as this exit status.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut line was taken as written";
    // Part of the line could fit in the space left, so the file must be cut back to its former
    // length. A remaining fragment would run into the next line and spoil that one as well.
    EXPECT_EQ(test_support::read_file(path), before);
    // The next line goes in whole after the earlier ones.
    talverno::report_file report;
    std::string error;
    // Opening an existing report adds to it and doesn't empty it. The line written next has to
    // start exactly where the old text ends, so it can be cut off by length and parsed alone.
    ASSERT_TRUE(report.open(path, error)) << error;
    talverno::run_record r;
    r.input = "b";
    EXPECT_TRUE(report.write(r));
    EXPECT_TRUE(report.close());
    const std::string after = test_support::read_file(path);
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(nlohmann::json::parse(after.substr(before.size()))["input"], "b");
}

// Where the file job writes each kind of output name.
TEST(FileJob, ResolvesEachKindOfOutputName) {
    test_support::temp_dir dir;
    test_support::write_file(dir.path("file.wav"), "old");
    ASSERT_EQ(::mkfifo(dir.path("pipe.wav").c_str(), 0644), 0);
    // The links hold bare names, which are resolved from the link's own folder and not from the
    // current one. The targets expected below are therefore full paths in the temporary folder.
    ASSERT_EQ(::symlink("file.wav", dir.path("link.wav").c_str()), 0);
    ASSERT_EQ(::symlink("missing.wav", dir.path("dangling.wav").c_str()), 0);
    ASSERT_EQ(::symlink("pipe.wav", dir.path("pipe-link.wav").c_str()), 0);
    using talverno::output_place;
    // A link is followed before the kind is decided, so pipe-link.wav is a stream. A name that
    // leads to nothing yet, directly or through the dangling link, is a file to be made. Pipes and
    // devices are written directly, as renaming a file over one would replace it.
    const struct {
        std::string name;
        output_place place;
        std::string target;
    } cases[] = {
        {"-", output_place::standard_output, "-"},
        {dir.path("file.wav"), output_place::file, dir.path("file.wav")},
        {dir.path("new.wav"), output_place::file, dir.path("new.wav")},
        {dir.path("link.wav"), output_place::file, dir.path("file.wav")},
        {dir.path("dangling.wav"), output_place::file, dir.path("missing.wav")},
        {dir.path("pipe.wav"), output_place::stream, dir.path("pipe.wav")},
        {dir.path("pipe-link.wav"), output_place::stream, dir.path("pipe.wav")},
        {"/dev/null", output_place::stream, "/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const talverno::resolved_output r = talverno::resolve_output(c.name);
        EXPECT_EQ(r.place, c.place);
        EXPECT_EQ(r.target, c.target);
    }
    // A regular file's bytes go to a partial file beside the target, renamed
    // over it when published; the link stays a link.
    talverno::partial_files partials;
    {
        talverno::job_output out(dir.path("link.wav"), partials);
        std::string reason;
        const int fd = out.open(false, reason);
        ASSERT_GE(fd, 0) << reason;
        ASSERT_EQ(::write(fd, "new", 3), 3);
        ::close(fd);
        // The bytes are written and the descriptor is closed, but the old content must still be
        // there until publish.
        EXPECT_EQ(test_support::read_file(dir.path("file.wav")), "old");
        EXPECT_TRUE(out.publish());
    }
    EXPECT_EQ(test_support::read_file(dir.path("file.wav")), "new");
    struct stat st {};
    // Unlike stat, lstat looks at the link itself. Had the rename gone to the name given and not
    // to the resolved target, link.wav would now be a regular file.
    ASSERT_EQ(::lstat(dir.path("link.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // An output abandoned (a failed run) leaves the file as it was, and no partial file.
    {
        // Left without a publish, so the destructor does the cleaning up. Nothing was written, so
        // a wrongly published output would show as an empty file.
        talverno::job_output out(dir.path("file.wav"), partials);
        std::string reason;
        const int fd = out.open(false, reason);
        ASSERT_GE(fd, 0) << reason;
        ::close(fd);
    }
    EXPECT_EQ(test_support::read_file(dir.path("file.wav")), "new");
    // The full listing shows that no partial file is left, and also that resolving names made
    // nothing: neither new.wav nor the dangling link's missing.wav has appeared.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path(""))) {
        names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"file.wav", "pipe.wav", "link.wav", "dangling.wav",
                                            "pipe-link.wav"}));
}

// Rows may share a character device as their output, never a file.
TEST(FileJob, OnlyDevicesMayBeTheOutputOfSeveralJobs) {
    // Each job has the label used in messages, its input and its output. Two jobs on /dev/null are
    // allowed, since a device has no content that the second could overwrite.
    const std::vector<talverno::planned_job> devices = {{"row 1", "a.wav", "/dev/null"},
                                                        {"row 2", "b.wav", "/dev/null"}};
    EXPECT_TRUE(talverno::check_jobs(devices, {}).empty());
    test_support::temp_dir dir;
    const std::vector<talverno::planned_job> files = {{"row 1", "a.wav", dir.path("o.wav")},
                                                      {"row 2", "b.wav", dir.path("o.wav")}};
    // The label is put into the message as it stands, and the clash is reported once, at the later
    // job, naming the earlier one.
    EXPECT_EQ(talverno::check_jobs(files, {}),
              std::vector<std::string>{"row 2: output " + dir.path("o.wav") +
                                       " is also the output of row 1"});
}
