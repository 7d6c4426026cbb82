#include "driver/decimal.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace talverno {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Significant digits kept of a mantissa. A value halfway between two
// neighbouring doubles has at most 767 significant digits, so the first 768
// decide the rounding; of the rest, only whether any is non-zero matters,
// and a single non-zero digit after the kept ones stands for all of them.
constexpr int KEPT_DIGITS = 800;

// The significant digits of a mantissa, in a fixed buffer: nothing here
// allocates, so a long Q cannot fail for want of memory.
class digit_buffer {
public:
    bool empty() const { return count_ == 0; }
    void push(char digit) {
        if (count_ < KEPT_DIGITS) {
            digits_[count_++] = digit;
        } else if (digit != '0') {
            dropped_non_zero_ = true;
        }
    }
    // Writes "0.<digits>e<scale>" into text, which has room for TEXT_SIZE
    // characters, and returns the end of the written text.
    static constexpr int TEXT_SIZE = 2 + KEPT_DIGITS + 1 + 1 + 24;
    char* write_normalised(char* text, long long scale) const {
        char* p = text;
        *p++ = '0';
        *p++ = '.';
        std::memcpy(p, digits_, static_cast<std::size_t>(count_));
        p += count_;
        if (dropped_non_zero_) {
            *p++ = '1';
        }
        *p++ = 'e';
        return std::to_chars(p, text + TEXT_SIZE, scale).ptr;
    }

private:
    char digits_[KEPT_DIGITS];
    int count_ = 0;
    bool dropped_non_zero_ = false;
};

}  // namespace

double parse_decimal(const char* text) {
    const char* p = text;
    while (is_space(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Mantissa, normalised into digits and a decimal exponent: the value is
    // 0.d1 d2 ... * 10^(integer_digits + exponent10). integer_digits counts
    // the significant digits before the point, less the zeros after the point
    // that come before the first significant digit; it is bounded by the
    // length of the text.
    digit_buffer digits;
    long long integer_digits = 0;
    long long exponent10 = 0;
    bool any_digit = false;
    while (is_digit(*p)) {
        any_digit = true;
        if (!digits.empty() || *p != '0') {
            digits.push(*p);
            ++integer_digits;
        }
        ++p;
    }
    if (*p == '.') {
        ++p;
        while (is_digit(*p)) {
            any_digit = true;
            if (digits.empty() && *p == '0') {
                --integer_digits;  // leading zero after the point
            } else {
                digits.push(*p);
            }
            ++p;
        }
    }
    if (!any_digit) {
        return 0.0;
    }
    if (*p == 'e' || *p == 'E' || *p == 'd' || *p == 'D') {
        const char* q = p + 1;
        bool exp_negative = false;
        if (*q == '+' || *q == '-') {
            exp_negative = *q == '-';
            ++q;
        }
        if (is_digit(*q)) {
            // Saturates far beyond any scale that gives a finite, non-zero value.
            constexpr long long cap = 1000000000LL;
            while (is_digit(*q)) {
                if (exponent10 < cap) {
                    exponent10 = exponent10 * 10 + (*q - '0');
                }
                ++q;
            }
            if (exp_negative) {
                exponent10 = -exponent10;
            }
        }
    }
    double value = 0.0;
    if (!digits.empty()) {
        const long long scale = integer_digits + exponent10;
        if (scale > 400) {
            value = std::numeric_limits<double>::infinity();
        } else if (scale < -400) {
            value = 0.0;
        } else {
            char normal[digit_buffer::TEXT_SIZE];
            const char* end = digits.write_normalised(normal, scale);
            const auto result = std::from_chars(normal, end, value);
            if (result.ec == std::errc::result_out_of_range) {
                value = scale > 0 ? std::numeric_limits<double>::infinity() : 0.0;
            }
        }
    }
    return negative ? -value : value;
}

bool is_decimal_number(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        ++i;
    }
    bool any = false;
    while (i < t.size() && is_digit(t[i])) {
        any = true;
        ++i;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) {
            any = true;
            ++i;
        }
    }
    if (!any) {
        return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E' || t[i] == 'd' || t[i] == 'D')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            ++i;
        }
        if (i >= t.size() || !is_digit(t[i])) {
            return false;
        }
        while (i < t.size() && is_digit(t[i])) {
            ++i;
        }
    }
    return i == t.size();
}

}  // namespace talverno
