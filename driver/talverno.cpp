#include "driver/talverno.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "driver/block_loop.h"
#include "driver/decimal.h"
#include "mnru/mnru.h"
#include "mnru/stream.h"

namespace talverno {

namespace {

// Process-wide block buffers; only the first BLOCK_SAMPLES values are used.
std::int16_t sample_buffer[512];
double input_values[512];
double output_values[512];

bool console_is_terminal = false;

char input_stream_buffer[1 << 16];
char output_stream_buffer[1 << 16];

// Prints a console text; on a terminal it is shown at once.
template <typename... Args>
void say(const char* format, Args... args) {
    if constexpr (sizeof...(Args) == 0) {
        std::fputs(format, stdout);
    } else {
        std::printf(format, args...);
    }
    if (console_is_terminal) {
        std::fflush(stdout);
    }
}

// The block counter text, "\b\b\b\b\b%5d", formatted by hand: it is printed
// once per block.
void show_counter(std::int64_t value) {
    char text[COUNTER_TEXT_SIZE];
    const int length = format_counter(value, text);
    std::fwrite(text, 1, static_cast<std::size_t>(length), stdout);
    if (console_is_terminal) {
        std::fflush(stdout);
    }
}

void print_usage() {
    say("\n");
    say("\n      USE: TALVERNO <inputfile> <outputfile> <Q/dB> <Mode>\n\n");
    say("\n           The noise is P.50-filtered. Requires 48kHz sampling rate.\n");
    say("\n           Mode M:   Modulated Noise");
    say("\n                N:   Noise only");
    say("\n                S:   Signal only");
}

// Closes a FILE on every path out of run().
class file_handle {
public:
    file_handle() = default;
    explicit file_handle(std::FILE* f) : f_(f) {}
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;
    ~file_handle() {
        if (f_ != nullptr) {
            std::fclose(f_);
        }
    }
    std::FILE* get() const { return f_; }
    // Closes the stream and reports whether everything written reached the file.
    bool close() {
        std::FILE* f = f_;
        f_ = nullptr;
        return std::fclose(f) == 0;
    }

private:
    std::FILE* f_ = nullptr;
};

void upper_case_ascii(char* s) {
    for (; *s != '\0'; ++s) {
        if (*s >= 'a' && *s <= 'z') {
            *s = static_cast<char>(*s - 'a' + 'A');
        }
    }
}

bool equal_ignoring_case(const char* a, const char* b) {
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (lower(*a) != lower(*b)) {
            return false;
        }
    }
    return *a == *b;
}

bool parse_mode(char* arg, std::int16_t& mode) {
    upper_case_ascii(arg);
    if (equal_ignoring_case(arg, "M")) {
        mode = static_cast<std::int16_t>(MODE_MODULATED);
    } else if (equal_ignoring_case(arg, "N")) {
        mode = static_cast<std::int16_t>(MODE_NOISE);
    } else if (equal_ignoring_case(arg, "S")) {
        mode = static_cast<std::int16_t>(MODE_SIGNAL);
    } else {
        return false;
    }
    return true;
}

std::int16_t from_little_endian(std::int16_t v) {
    if constexpr (std::endian::native == std::endian::big) {
        const auto u = static_cast<std::uint16_t>(v);
        return static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
    }
    return v;
}

// Opens the output for writing. The truncation comes last, after everything
// else that can fail, so that a file that turns out to be the input, or an
// output that cannot be opened, is left untouched. Returns null on failure;
// sets same_as_input when the output is the input file itself.
std::FILE* open_output(const char* name, const struct stat& input_info, bool& same_as_input) {
    same_as_input = false;
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return nullptr;
    }
    if (info.st_dev == input_info.st_dev && info.st_ino == input_info.st_ino) {
        same_as_input = true;
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        ::close(fd);
        return nullptr;
    }
    if (S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

// The program's blocks: 16-bit little-endian samples from the input file,
// the processor, the output file and the console counter.
class file_blocks {
public:
    file_blocks(std::FILE* input, std::FILE* output, MNRU_context& state, std::int8_t mode,
                double q_db)
        : input_(input), output_(output), state_(state), mode_(mode), q_db_(q_db) {}

    int read(int count) {
        const std::size_t got = std::fread(sample_buffer, sizeof(std::int16_t),
                                           static_cast<std::size_t>(count), input_);
        if (got < static_cast<std::size_t>(count) && std::ferror(input_) != 0) {
            return -1;
        }
        const int n = static_cast<int>(got);
        for (int i = 0; i < n; ++i) {
            input_values[i] = from_little_endian(sample_buffer[i]);
            output_values[i] = 0.0;
        }
        return n;
    }

    bool process(bool first, int count) {
        return MNRU_run(first ? OP_INIT : OP_PROCESS, &state_, input_values, output_values, count,
                        NOISE_SEED, mode_, q_db_) != nullptr;
    }

    bool write(int count) {
        for (int i = 0; i < count; ++i) {
            sample_buffer[i] = from_little_endian(to_sample(output_values[i]));
        }
        return std::fwrite(sample_buffer, sizeof(std::int16_t), static_cast<std::size_t>(count),
                           output_) == static_cast<std::size_t>(count);
    }

    void show_counter(std::int64_t value) { talverno::show_counter(value); }

private:
    std::FILE* input_;
    std::FILE* output_;
    MNRU_context& state_;
    std::int8_t mode_;
    double q_db_;
};

}  // namespace

int format_counter(std::int64_t value, char* text) {
    char digits[19 + 1];
    int n = 0;
    // Digits of |value|, last first; as unsigned so that the most negative
    // value has a magnitude too.
    std::uint64_t magnitude =
        value < 0 ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const int width = n + (value < 0 ? 1 : 0);
    int length = 0;
    for (int i = 0; i < 5; ++i) {
        text[length++] = '\b';
    }
    for (int i = width; i < 5; ++i) {
        text[length++] = ' ';
    }
    if (value < 0) {
        text[length++] = '-';
    }
    while (n > 0) {
        text[length++] = digits[--n];
    }
    return length;
}

std::int16_t to_sample(double v) {
    return mnru::to_sample(v);
}

int run(int argc, char** argv) {
    console_is_terminal = ::isatty(STDOUT_FILENO) != 0;

    MNRU_context state;
    state.noise = nullptr;
    state.gauss_table = nullptr;

    if (argc != 5) {
        print_usage();
        return 1;
    }
    const char* input_name = argv[1];
    const char* output_name = argv[2];

    const float q = static_cast<float>(parse_decimal(argv[3]));
    const double q_db = q;
    if (!std::isfinite(q) || !std::isfinite(std::pow(10.0, q_db * -0.05) * NOISE_GAIN_REF)) {
        say(" Q out of range: %s \n", argv[3]);
        return 1;
    }
    std::int16_t MNRU_mode = 0;
    if (!parse_mode(argv[4], MNRU_mode)) {
        say(" unknown mode: %s (use M, N or S) \n", argv[4]);
        return 1;
    }

    file_handle input(std::fopen(input_name, "rb"));
    struct stat input_info {};
    if (input.get() == nullptr || ::fstat(::fileno(input.get()), &input_info) != 0 ||
        S_ISDIR(input_info.st_mode)) {
        say(" can't open input file: %s \n", input_name);
        return 1;
    }
    // Larger stream buffers than the default: fewer system calls per block.
    std::setvbuf(input.get(), input_stream_buffer, _IOFBF, sizeof input_stream_buffer);
    long size = -1;
    if (std::fseek(input.get(), 0L, SEEK_END) != 0 || (size = std::ftell(input.get())) == -1L ||
        std::fseek(input.get(), 0L, SEEK_SET) != 0) {
        say(" can't measure input file: %s \n", input_name);
        return -1;
    }

    bool same_file = false;
    file_handle output(open_output(output_name, input_info, same_file));
    if (same_file) {
        say(" input and output are the same file: %s \n", output_name);
        return 1;
    }
    if (output.get() == nullptr) {
        say(" can't open output file: %s \n", output_name);
        return 1;
    }
    std::setvbuf(output.get(), output_stream_buffer, _IOFBF, sizeof output_stream_buffer);

    const std::int64_t blocks = size / BLOCK_BYTES;

    say(" Input file ............ %s ", input_name);
    say("\n Output file ........... %s ", output_name);
    say("\n Q ..................... %g dB", q_db);
    if (MNRU_mode == MODE_MODULATED) {
        say("\n Mode .................. Mod-Noise");
    } else if (MNRU_mode == MODE_NOISE) {
        say("\n Mode .................. Noise only");
    } else if (MNRU_mode == MODE_SIGNAL) {
        say("\n Mode .................. Signal only");
    }
    say("\n blocks ................ %5lld", static_cast<long long>(blocks));

    if (std::fseek(input.get(), 0L, SEEK_SET) != 0) {
        return -1;
    }

    file_blocks stream(input.get(), output.get(), state, static_cast<std::int8_t>(MNRU_mode), q_db);
    const loop_end end = run_blocks(blocks, stream);
    MNRU_run(OP_RELEASE, &state, input_values, output_values, 0, 0, 0, 0.0);
    switch (end) {
        case loop_end::complete:
            break;
        case loop_end::read_failed:
            say(" can't read input file: %s \n", input_name);
            return 1;
        case loop_end::no_memory:
            say(" can't allocate memory \n");
            return 1;
        case loop_end::write_failed:
            say(" can't write output file: %s \n", output_name);
            return 1;
    }

    if (std::fflush(output.get()) != 0 || !output.close()) {
        say(" can't write output file: %s \n", output_name);
        return 1;
    }
    say("\n\n ==> FERTIG ! \n\n");
    return 0;
}

}  // namespace talverno
