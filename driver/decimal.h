// Decimal text to number, independent of the C library's locale.
#ifndef TALVERNO_DECIMAL_H
#define TALVERNO_DECIMAL_H

#include <string_view>

namespace talverno {

// Value of the longest leading part of `text`, after white space, that forms
// a decimal number: optional sign, digits with an optional decimal point (at
// least one digit), optional exponent introduced by e, E, d or D with an
// optional sign and at least one digit. Characters after it are ignored;
// text without such a part gives 0. Hexadecimal, infinity and NaN forms are
// not numbers here. Overflow gives +-infinity, underflow a signed 0 or a
// subnormal, like the C library's conversion. text must not be null.
double parse_decimal(const char* text);

// True when text, all of it, is a decimal number in that syntax: sign,
// digits with an optional point, optional exponent ("7.5", "-10", "2e1"); no
// blanks, no units, nothing after it. How manifests and the option form
// take Q ("twenty" and "2O" are not numbers here).
bool is_decimal_number(std::string_view text);

}  // namespace talverno

#endif
