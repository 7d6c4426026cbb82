#include "driver/console.h"

#include <unistd.h>

namespace talverno {

console::console(std::FILE* out, bool quiet)
    : out_(out), terminal_(::isatty(::fileno(out)) != 0), quiet_(quiet) {}

void console::counter(std::int64_t value) {
    if (quiet_) {
        return;
    }
    char text[COUNTER_TEXT_SIZE];
    const int length = format_counter(value, text);
    std::fwrite(text, 1, static_cast<std::size_t>(length), out_);
    if (terminal_) {
        std::fflush(out_);
    }
}

void console::text(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), out_);
    std::fflush(out_);
}

}  // namespace talverno
