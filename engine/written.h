// The values an output holds: what each encoding makes of the path's values
// (16-bit scale), and what the output measurements count on them.
//
//   int8, int16, int24, int32  rounded half away from zero to the encoding's
//                              step (256, 1, 1/256, 1/65536 in 16-bit scale)
//                              and saturated at its range; a value that
//                              rounds beyond the range is clipped.
//   floating                   kept as it is; a value beyond full scale
//                              (|v| > 32768) is counted as clipped, as any
//                              player clips it, but written unchanged.
//   codec                      the value given to a lossy or companding
//                              encoder, limited to full scale (-32768 ...
//                              32768) as the writer has the encoder do; a
//                              value beyond it is clipped.
// A NaN is written as 0 by the integer encodings and the codecs, an infinity
// saturated; both are counted as non-finite, never as clipped.
#ifndef TALVERNO_ENGINE_WRITTEN_H
#define TALVERNO_ENGINE_WRITTEN_H

#include <cmath>
#include <cstddef>
#include <string_view>

namespace talverno::engine {

enum class encoding { int8, int16, int24, int32, floating, codec };

// The encoding of an encoding name as the audio layer gives them ("PCM_16",
// "PCM_S8", "PCM_U8", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"); any other name
// is a codec.
encoding encoding_of_name(std::string_view name);

// The value v (16-bit scale) as an output in `e` holds it, in 16-bit scale;
// clipped is set when the encoding saturated it (see above), left alone else.
// A NaN gives 0 and an infinity the limit in the integer encodings and the
// codecs; floating keeps both. Non-finite values never set clipped.
double written_value(double v, encoding e, bool& clipped);

// How many of y[0 ... n-1] `e` saturates: those for which written_value
// sets clipped.
std::size_t clipped_values(const double* y, std::size_t n, encoding e);

// How many of y[0 ... n-1] are NaN or infinite.
std::size_t nonfinite_values(const double* y, std::size_t n);

// clipped_values(y, n, e) and nonfinite_values(y, n) in one pass, which
// looks closer only at the pieces holding a value near full scale or beyond.
struct value_counts {
    std::size_t clipped = 0;
    std::size_t nonfinite = 0;
};
value_counts output_counts(const double* y, std::size_t n, encoding e);

}  // namespace talverno::engine

#endif
