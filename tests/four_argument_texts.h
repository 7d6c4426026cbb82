// The four-argument form's fixed console texts, byte for byte, for the
// tests and the fuzz targets that check them.
#ifndef TALVERNO_TESTS_FOUR_ARGUMENT_TEXTS_H
#define TALVERNO_TESTS_FOUR_ARGUMENT_TEXTS_H

#include <string>

namespace test_support {

// The usage text, printed for a wrong argument count.
inline const std::string USAGE =
    "\n"
    "\n      USE: TALVERNO <inputfile> <outputfile> <Q/dB> <Mode>\n\n"
    "\n           The noise is P.50-filtered. Requires 48kHz sampling rate.\n"
    "\n           Mode M:   Modulated Noise"
    "\n                N:   Noise only"
    "\n                S:   Signal only";

}  // namespace test_support

#endif
