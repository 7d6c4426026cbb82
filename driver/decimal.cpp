#include "driver/decimal.h"

#include <charconv>
#include <limits>
#include <string>

namespace talverno {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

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
    // Mantissa, normalised into digits and a decimal exponent.
    std::string digits;
    long long exponent10 = 0;
    bool any_digit = false;
    while (is_digit(*p)) {
        any_digit = true;
        if (!digits.empty() || *p != '0') {
            digits.push_back(*p);
        }
        ++p;
    }
    long long integer_digits = static_cast<long long>(digits.size());
    if (*p == '.') {
        ++p;
        while (is_digit(*p)) {
            any_digit = true;
            if (digits.empty()) {
                if (*p == '0') {
                    --integer_digits;  // leading zero after the point
                    ++p;
                    continue;
                }
            }
            digits.push_back(*p);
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
        // digits = d1 d2 ... dn, value = 0.d1...dn * 10^(integer_digits + exponent10)
        const long long scale = integer_digits + exponent10;
        if (scale > 400) {
            value = std::numeric_limits<double>::infinity();
        } else if (scale < -400) {
            value = 0.0;
        } else {
            const std::string normal = "0." + digits + "e" + std::to_string(scale);
            const auto result =
                std::from_chars(normal.data(), normal.data() + normal.size(), value);
            if (result.ec == std::errc::result_out_of_range) {
                value = scale > 0 ? std::numeric_limits<double>::infinity() : 0.0;
            }
        }
    }
    return negative ? -value : value;
}

}  // namespace talverno
