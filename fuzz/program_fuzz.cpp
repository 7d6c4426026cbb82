// Fuzz target: the program's whole command line, run in this process on
// files in a temporary folder, against a model of its documented behaviour:
// the exact console text and status, and the state of every file afterwards.
// The model is the four-argument form on headerless files; option-form
// command lines, audio output names and inputs with a known signature are
// run too, and must end with status 0 or 1 and create no file but the output.
//
// Input: byte 0 gives the number of arguments (modulo 7, so 0 to 6); then
// come the arguments, each ended by a zero byte (missing ones are empty);
// the rest, up to 8192 bytes, is the content of the input fixture in.raw.
// In the two file positions an argument "@k" names fixture k below; any
// other argument there names a file in the folder, spelled with '_' for
// every character outside [A-Za-z0-9._-] and cut to 64 characters.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/formats.h"
#include "audio/sniff.h"
#include "filejob/single.h"
#include "fuzz/decimal_model.h"
#include "tests/four_argument_texts.h"

namespace {

// Fixtures @0 to @7. All but missing.raw and the two outside the folder
// persist from run to run; in.raw and out.raw get their contents afresh
// before each run.
const char* const FIXTURES[] = {
    "in.raw",       // the input content
    "out.raw",      // an earlier output
    "missing.raw",  // no such file
    "folder",       // a directory
    "link.raw",     // symbolic link to in.raw
    "hard.raw",     // hard link to in.raw
    "no/such.raw",  // in a folder that does not exist
    "/dev/full",    // reads zeros without end; every write to it fails
};
const char* const PERSISTENT[] = {"in.raw", "out.raw", "folder", "link.raw", "hard.raw"};
const std::string OLD_OUTPUT = "an earlier output\n";
constexpr std::size_t LARGEST_INPUT = 8192;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "program_fuzz: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        fail(what);
    }
}

std::string read_file(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "cannot read " + path);
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// Replaces the content of an existing file in place (links stay linked).
void write_file(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
          "cannot write " + path);
    ::close(fd);
}

struct workspace {
    std::string folder;   // the fixtures
    std::string console;  // the captured standard output
};

void remove_workspace();

const workspace& the_workspace() {
    static const workspace w = [] {
        workspace made;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/talverno-fuzz-XXXXXX";
        check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
        made.folder = pattern;
        made.console = made.folder + ".console";
        write_file(made.console, "");
        write_file(made.folder + "/in.raw", "");
        write_file(made.folder + "/out.raw", OLD_OUTPUT);
        check(::mkdir((made.folder + "/folder").c_str(), 0700) == 0, "mkdir failed");
        check(::symlink("in.raw", (made.folder + "/link.raw").c_str()) == 0, "symlink failed");
        check(::link((made.folder + "/in.raw").c_str(), (made.folder + "/hard.raw").c_str()) == 0,
              "link failed");
        return made;
    }();
    static const bool cleanup_registered = std::atexit(remove_workspace) == 0;
    (void)cleanup_registered;
    return w;
}

void remove_workspace() {
    const workspace& w = the_workspace();
    for (const char* name : {"in.raw", "out.raw", "link.raw", "hard.raw"}) {
        ::unlink((w.folder + "/" + name).c_str());
    }
    ::rmdir((w.folder + "/folder").c_str());
    ::rmdir(w.folder.c_str());
    ::unlink(w.console.c_str());
}

std::string fixture_path(int k) {
    const std::string name = FIXTURES[k];
    return name[0] == '/' ? name : the_workspace().folder + "/" + name;
}

// The path a file argument stands for.
std::string file_argument(const std::string& arg) {
    if (arg.size() == 2 && arg[0] == '@' && arg[1] >= '0' && arg[1] <= '7') {
        return fixture_path(arg[1] - '0');
    }
    std::string name;
    for (const char c : arg.substr(0, 64)) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        name += plain ? c : '_';
    }
    return the_workspace().folder + "/" + name;
}

// What a path refers to, links followed.
struct node {
    bool exists = false;
    bool directory = false;
    bool regular = false;
    dev_t device = 0;
    ino_t inode = 0;
    long long size = 0;
};

node look_up(const std::string& path) {
    struct stat st {};
    node n;
    if (::stat(path.c_str(), &st) != 0) {
        return n;
    }
    n.exists = true;
    n.directory = S_ISDIR(st.st_mode);
    n.regular = S_ISREG(st.st_mode);
    n.device = st.st_dev;
    n.inode = st.st_ino;
    n.size = st.st_size;
    return n;
}

bool same_node(const node& a, const node& b) {
    return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

std::string printed(const char* format, const std::string& arg) {
    std::vector<char> buf(arg.size() + 256);
    std::snprintf(buf.data(), buf.size(), format, arg.c_str());
    return buf.data();
}

using test_support::USAGE;

// The program's expected response to a command line.
struct expectation {
    int status = 1;
    std::string console;
    bool output_written = false;  // the output was opened (and so emptied or created)
    bool content_known = false;   // output_content is exact, not only its size
    std::string output_content;
    std::size_t output_size = 0;
};

expectation expected_run(const std::vector<std::string>& args, const std::string& input_content) {
    expectation e;
    if (args.size() != 4) {
        e.console = USAGE;
        return e;
    }
    const std::string& in = args[0];
    const std::string& out = args[1];
    const float q = static_cast<float>(fuzz_model::decimal_value(args[2].c_str()));
    const double q_db = q;
    if (!std::isfinite(q) || !std::isfinite(std::pow(10.0, q_db * -0.05) * 3.0287)) {
        e.console = printed(" Q out of range: %s \n", args[2]);
        return e;
    }
    std::string mode = args[3];
    for (char& c : mode) {
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (mode != "M" && mode != "N" && mode != "S") {
        e.console = printed(" unknown mode: %s (use M, N or S) \n", mode);
        return e;
    }
    const node input = look_up(in);
    if (!input.exists || input.directory) {
        e.console = printed(" can't open input file: %s \n", in);
        return e;
    }
    const node output = look_up(out);
    const bool zeros_device = in == "/dev/full";
    if (same_node(input, output)) {
        e.console = printed(" input and output are the same file: %s \n", out);
        return e;
    }
    const std::size_t slash = out.rfind('/');
    const bool can_create = look_up(out.substr(0, slash == 0 ? 1 : slash)).directory;
    if (output.directory || (!output.exists && !can_create)) {
        e.console = printed(" can't open output file: %s \n", out);
        return e;
    }
    e.output_written = true;

    // The input as read: a regular file to its end (an odd last byte has no
    // sample); the zeros device gives one block, as its measured length is 0.
    std::string data = input_content;
    if (zeros_device) {
        data = std::string(512, '\0');
    } else if (same_node(input, look_up(fixture_path(1)))) {
        data = OLD_OUTPUT;
    }
    const long long measured = zeros_device ? 0 : input.size;
    const long long blocks = measured / 512;
    const std::size_t samples = data.size() / 2;
    char line[128];
    std::snprintf(line, sizeof line, "\n Q ..................... %g dB", q_db);
    e.console = printed(" Input file ............ %s ", in) +
                printed("\n Output file ........... %s ", out) + line;
    e.console += mode == "M"   ? "\n Mode .................. Mod-Noise"
                 : mode == "N" ? "\n Mode .................. Noise only"
                               : "\n Mode .................. Signal only";
    std::snprintf(line, sizeof line, "\n blocks ................ %5lld", blocks);
    e.console += line;
    // Whole blocks count down to 1; a shorter last block shows 0.
    const long long last = samples % 256 != 0 || zeros_device ? 0 : 1;
    for (long long v = blocks; v >= last && samples > 0; --v) {
        std::snprintf(line, sizeof line, "\b\b\b\b\b%5lld", v);
        e.console += line;
    }
    if (out == "/dev/full") {
        e.output_written = false;  // nothing to check in a device
        if (samples > 0) {
            e.console += printed(" can't write output file: %s \n", out);
            return e;
        }
        // Nothing to write: nothing fails.
        e.console += "\n\n ==> FERTIG ! \n\n";
        e.status = 0;
        return e;
    }
    e.console += "\n\n ==> FERTIG ! \n\n";
    e.status = 0;
    e.output_size = samples * 2;
    // Signal only copies the input; silence stays silent in every mode.
    const std::string used = data.substr(0, samples * 2);
    if (mode == "S" || used.find_first_not_of('\0') == std::string::npos) {
        e.content_known = true;
        e.output_content = used;
    }
    return e;
}

int run_captured(const std::vector<std::string>& args, std::string& console) {
    std::vector<std::vector<char>> storage;
    storage.emplace_back(std::vector<char>{'t', 'a', 'l', 'v', 'e', 'r', 'n', 'o', '\0'});
    for (const std::string& a : args) {
        storage.emplace_back(a.begin(), a.end());
        storage.back().push_back('\0');
    }
    std::vector<char*> argv;
    for (auto& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    const workspace& w = the_workspace();
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int capture = ::open(w.console.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    check(saved >= 0 && capture >= 0, "cannot capture the console");
    ::dup2(capture, STDOUT_FILENO);
    ::close(capture);
    const int status = talverno::run_command(static_cast<int>(args.size() + 1), argv.data());
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    console = read_file(w.console);
    return status;
}

// Entries of the folder that are not persistent fixtures.
std::vector<std::string> extra_entries() {
    std::vector<std::string> extra;
    DIR* d = ::opendir(the_workspace().folder.c_str());
    check(d != nullptr, "cannot list the folder");
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        bool known = name == "." || name == "..";
        for (const char* persistent : PERSISTENT) {
            known = known || name == persistent;
        }
        if (!known) {
            extra.push_back(the_workspace().folder + "/" + name);
        }
    }
    ::closedir(d);
    return extra;
}

std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (const unsigned char c : s) {
        char b[8];
        std::snprintf(b, sizeof b, (c >= 32 && c < 127 && c != '"' && c != '\\') ? "%c" : "\\x%02x",
                      c);
        q += b;
    }
    return q + "\"";
}

}  // namespace

// Whether the model covers the command line: the four-argument form on a
// headerless input with a headerless output name. An argument that starts
// with "--" makes it the option form, an output name with an audio
// extension asks for a format (or is refused), and an input that starts with a known
// signature is read by libsndfile (or refused): none of these is modelled.
bool modelled(const std::vector<std::string>& args, const std::string& input_content) {
    for (const std::string& a : args) {
        if (a.rfind("--", 0) == 0) {
            return false;
        }
    }
    if (args.size() != 4) {
        return true;
    }
    if (talverno::audio::format_of_name(args[1]) != nullptr ||
        talverno::audio::names_other_format(args[1])) {
        return false;  // a format, or a refusal of one
    }
    const node input = look_up(args[0]);
    const bool holds_input = input.regular && !same_node(input, look_up(fixture_path(1)));
    return !holds_input ||
           talverno::audio::sniff(reinterpret_cast<const unsigned char*>(input_content.data()),
                                  input_content.size()) == talverno::audio::container::none;
}

// A run outside the model: it must end with 0 or 1, leave the input as it
// was, and create no file but its output.
void check_unmodelled(const std::vector<std::string>& args, const std::string& input_content,
                      const node& in_node) {
    const node output_before = args.size() >= 2 ? look_up(args[1]) : node{};
    std::string console;
    const int status = run_captured(args, console);
    std::string what = "arguments";
    for (const std::string& a : args) {
        what += " " + quoted(a);
    }
    check(status == 0 || status == 1, what + ": status " + std::to_string(status));
    const bool in_is_output = args.size() >= 2 && same_node(in_node, look_up(args[1])) &&
                              !same_node(in_node, look_up(args[0]));
    check(in_is_output || read_file(fixture_path(0)) == input_content, what + ": in.raw changed");
    check(same_node(look_up(fixture_path(5)), in_node), what + ": hard.raw unlinked");
    for (const std::string& extra : extra_entries()) {
        check(status == 0 && args.size() >= 2 && extra == args[1] && !output_before.exists,
              what + ": unexpected file " + extra);
        check(::unlink(extra.c_str()) == 0, "cannot remove " + extra);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const workspace& w = the_workspace();
    const int count = data[0] % 7;
    std::size_t at = 1;
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        std::string a;
        while (at < size && data[at] != 0) {
            a += static_cast<char>(data[at++]);
        }
        at += at < size ? 1 : 0;
        args.push_back(i < 2 ? file_argument(a) : a);
    }
    const std::string input_content(reinterpret_cast<const char*>(data) + at,
                                    std::min(size - at, LARGEST_INPUT));

    // The fixtures as every run starts.
    write_file(w.folder + "/in.raw", input_content);
    write_file(w.folder + "/out.raw", OLD_OUTPUT);
    for (const std::string& extra : extra_entries()) {
        fail("left from the run before: " + extra);
    }
    const node in_node = look_up(fixture_path(0));
    const node out_node = look_up(fixture_path(1));
    const node output_before = args.size() == 4 ? look_up(args[1]) : node{};

    if (!modelled(args, input_content)) {
        check_unmodelled(args, input_content, in_node);
        return 0;
    }
    const expectation e = expected_run(args, input_content);
    std::string console;
    const int status = run_captured(args, console);

    std::string what = "arguments";
    for (const std::string& a : args) {
        what += " " + quoted(a);
    }
    check(status == e.status,
          what + ": status " + std::to_string(status) + " instead of " + std::to_string(e.status));
    check(console == e.console,
          what + ": console " + quoted(console) + " instead of " + quoted(e.console));

    // The files: only the output may have changed, and only as expected.
    const node output_after = args.size() == 4 ? look_up(args[1]) : node{};
    if (e.output_written) {
        check(output_after.regular, what + ": no output file");
        const std::string got = read_file(args[1]);
        check(got.size() == e.output_size, what + ": output of " + std::to_string(got.size()) +
                                               " bytes instead of " +
                                               std::to_string(e.output_size));
        check(!e.content_known || got == e.output_content, what + ": wrong output content");
    } else if (args.size() == 4 && args[1] != "/dev/full") {
        check(output_after.exists == output_before.exists, what + ": output created");
    }
    const bool input_is_output = e.output_written && same_node(in_node, output_after);
    const bool old_is_output = e.output_written && same_node(out_node, output_after);
    check(input_is_output || read_file(fixture_path(0)) == input_content,
          what + ": in.raw changed");
    check(old_is_output || read_file(fixture_path(1)) == OLD_OUTPUT, what + ": out.raw changed");
    check(same_node(look_up(fixture_path(5)), in_node), what + ": hard.raw unlinked");

    // A created output is the only new file; it goes before the next run.
    for (const std::string& extra : extra_entries()) {
        check(e.output_written && extra == args[1] && !output_before.exists,
              what + ": unexpected file " + extra);
        check(::unlink(extra.c_str()) == 0, "cannot remove " + extra);
    }
    return 0;
}
