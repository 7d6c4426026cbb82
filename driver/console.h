// Every console text of one run goes through a console: the report, the
// block counter, the closing line, errors and help. Standard output, or
// standard error when the audio goes to standard output.
#ifndef TALVERNO_DRIVER_CONSOLE_H
#define TALVERNO_DRIVER_CONSOLE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace talverno {

// Writes the block counter text "\b\b\b\b\b%5d" for value, at any width,
// into text (room for COUNTER_TEXT_SIZE characters, no terminating null) and
// returns its length. Its definition lives with the block loop's program
// (talverno.cpp); the console prints what it writes.
inline constexpr int COUNTER_TEXT_SIZE = 5 + 20;
int format_counter(std::int64_t value, char* text);

class console {
public:
    // Prints to `out` (not owned); on a terminal every text is flushed at
    // once. quiet: only errors are printed.
    console(std::FILE* out, bool quiet);
    ~console() { flush_counter(); }
    console(const console&) = delete;
    console& operator=(const console&) = delete;

    // A report text (not printed when quiet): printf form.
    template <typename... Args>
    void say(const char* format, Args... args) {
        if (!quiet_) {
            print(format, args...);
        }
    }

    // An error text, printed also when quiet: printf form. Never throws:
    // a text to keep that does not fit the room kept for it, when no more
    // memory is to be had, is kept as " can't allocate memory \n".
    template <typename... Args>
    void error(const char* format, Args... args) {
        print(format, args...);
        if (keep_errors_) {
            try {
                if constexpr (sizeof...(Args) == 0) {
                    last_error_ = format;
                } else {
                    const int n = std::snprintf(nullptr, 0, format, args...);
                    last_error_.assign(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
                    std::snprintf(last_error_.data(), last_error_.size() + 1, format, args...);
                }
            } catch (const std::exception&) {
                last_error_ = OUT_OF_MEMORY;  // fits the room keep_errors() made
            }
        }
    }

    // From now on, keeps the text of the last error for last_error() (the
    // report's status), with room made now for the usual texts; a console
    // that does not keep them allocates nothing. May throw std::bad_alloc.
    void keep_errors() {
        last_error_.reserve(KEPT_ROOM);
        keep_errors_ = true;
    }
    const std::string& last_error() const { return last_error_; }

    // The block counter text "\b\b\b\b\b%5d" (not printed when quiet, nor when
    // counter_to_terminal_only was called and the console is not a terminal).
    // To standard error that is not a terminal the texts are held back and
    // written many at once: before any other text, by flush_counter(), when
    // the room for them is full and when the console ends.
    void counter(std::int64_t value);
    // Writes the counter texts held back. Call before the audio goes out to
    // the system (see audio::sink::before_writing), so that a run that ends
    // there has written every counter text it would have written at once.
    void flush_counter();
    // From now on, the counter is printed only to a terminal (the option
    // form's habit: a log file gets no counter).
    void counter_to_terminal_only() { counter_terminal_only_ = true; }

    // Plain text such as the help, printed also when quiet.
    void text(std::string_view s);

private:
    template <typename... Args>
    void print(const char* format, Args... args) {
        flush_counter();
        if constexpr (sizeof...(Args) == 0) {
            std::fputs(format, out_);
        } else {
            std::fprintf(out_, format, args...);
        }
        if (terminal_) {
            std::fflush(out_);
        }
    }

    static constexpr const char* OUT_OF_MEMORY = " can't allocate memory \n";
    static constexpr std::size_t KEPT_ROOM = 256;

    std::FILE* out_;
    bool terminal_;
    bool quiet_;
    bool keep_errors_ = false;
    bool counter_terminal_only_ = false;
    bool hold_counter_;  // standard error, not a terminal
    std::size_t held_ = 0;
    char counter_text_[8192];
    std::string last_error_;
};

}  // namespace talverno

#endif
