// A plain model of the Q grammar, for the fuzz targets to check the
// program's parser against.
#ifndef TALVERNO_FUZZ_DECIMAL_MODEL_H
#define TALVERNO_FUZZ_DECIMAL_MODEL_H

#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz_model {

// The value of the longest prefix of text that matches
//     space* [+-]? (digit+ ('.' digit*)? | '.' digit+) ([eEdD] [+-]? digit+)?
// (space: one of " \t\n\v\f\r"), as the C library's strtod reads it in the
// C locale once d or D is spelled e; 0 when no prefix matches.
inline double decimal_value(const char* text) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const char* p = text;
    while (*p != '\0' && std::strchr(" \t\n\v\f\r", *p) != nullptr) {
        ++p;
    }
    std::string matched;
    if (*p == '+' || *p == '-') {
        matched += *p++;
    }
    bool any_digit = false;
    while (digit(*p)) {
        matched += *p++;
        any_digit = true;
    }
    if (*p == '.') {
        matched += *p++;
        while (digit(*p)) {
            matched += *p++;
            any_digit = true;
        }
    }
    if (!any_digit) {
        return 0.0;
    }
    if (*p == 'e' || *p == 'E' || *p == 'd' || *p == 'D') {
        const char* q = p + 1;
        std::string exponent = "e";
        if (*q == '+' || *q == '-') {
            exponent += *q++;
        }
        if (digit(*q)) {
            while (digit(*q)) {
                exponent += *q++;
            }
            matched += exponent;
        }
    }
    return std::strtod(matched.c_str(), nullptr);
}

}  // namespace fuzz_model

#endif
