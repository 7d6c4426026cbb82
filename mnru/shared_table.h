// A stream's Gaussian table taken out and given to another stream, for the library's own
// layers: the table depends on the seed alone, so streams of one seed can share one build.
#ifndef MNRU_SHARED_TABLE_H
#define MNRU_SHARED_TABLE_H

#include "talverno/talverno.h"

namespace mnru {

// Copies st's table of Gaussian values into table (GAUSS_TABLE_SIZE floats, rules.h), building
// it first as st's first noise call would; st's output is the same as without the call.
void copy_gauss_table(talverno_stream* st, float* table);

// Gives st, which must not have processed anything, the table that copy_gauss_table gave for a
// stream of the same seed, in place of building its own: the same output, bit for bit.
void give_gauss_table(talverno_stream* st, const float* table);

}  // namespace mnru

#endif
