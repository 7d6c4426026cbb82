// Decimal text to number, independent of the C library's locale.
#ifndef TALVERNO_DECIMAL_H
#define TALVERNO_DECIMAL_H

namespace talverno {

// Value of the longest leading part of `text`, after white space, that forms
// a decimal number: optional sign, digits with an optional decimal point (at
// least one digit), optional exponent introduced by e, E, d or D with an
// optional sign and at least one digit. Characters after it are ignored;
// text without such a part gives 0. Hexadecimal, infinity and NaN forms are
// not numbers here. Overflow gives +-infinity, underflow a signed 0 or a
// subnormal, like the C library's conversion. text must not be null.
double parse_decimal(const char* text);

}  // namespace talverno

#endif
