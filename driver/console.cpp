/*
 * Prints one run's texts and block counter to a borrowed FILE. A counter value is dropped, written
 * at once or, for standard error off a terminal, gathered in counter_text_. Other texts first
 * flush what is gathered, so the output keeps the order of the calls.
 */
#include "driver/console.h"

#include <unistd.h>

namespace talverno {

int format_counter(std::int64_t value, char* text) {
    // The largest magnitude, 9223372036854775808 for the most negative value, has 19 digits.
    char digits[19 + 1];
    int n = 0;
    // Digits of |value|, last first; as unsigned so that the most negative
    // value has a magnitude too.
    std::uint64_t magnitude =
        value < 0 ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // Runs at least once, so 0 still gives one digit.
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const int width = n + (value < 0 ? 1 : 0);
    int length = 0;
    for (int i = 0; i < 5; ++i) {
        text[length++] = '\b';
    }
    // 42 gets three spaces; 123456 gets none and takes six columns.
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

console::console(std::FILE* out, bool quiet)
    : out_(out),
      terminal_(::isatty(::fileno(out)) != 0),
      quiet_(quiet),
      hold_counter_(out == stderr && !terminal_) {}

void console::counter(std::int64_t value) {
    if (quiet_ || (counter_terminal_only_ && !terminal_)) {
        return;
    }
    if (hold_counter_) {
        // Makes room for the longest text, 25 characters, since format_counter checks no bounds:
        // with 8168 held, it flushes first.
        if (held_ + COUNTER_TEXT_SIZE > sizeof counter_text_) {
            flush_counter();
        }
        held_ += static_cast<std::size_t>(format_counter(value, counter_text_ + held_));
        return;
    }
    char text[COUNTER_TEXT_SIZE];
    const int length = format_counter(value, text);
    std::fwrite(text, 1, static_cast<std::size_t>(length), out_);
    if (terminal_) {
        std::fflush(out_);
    }
}

void console::flush_counter() {
    if (held_ > 0) {
        std::fwrite(counter_text_, 1, held_, out_);
        held_ = 0;
    }
}

void console::text(std::string_view s) {
    flush_counter();
    std::fwrite(s.data(), 1, s.size(), out_);
    std::fflush(out_);
}

}  // namespace talverno
