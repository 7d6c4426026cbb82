// Sample values between the 16-bit scale of sources and sinks and the
// values libsndfile takes: which kind of value an encoding holds, and the
// conversion to the 32-bit integers of its integer interface.
#ifndef TALVERNO_AUDIO_SAMPLE_VALUES_H
#define TALVERNO_AUDIO_SAMPLE_VALUES_H

#include <cstddef>
#include <cstdint>

namespace talverno::audio {

// The kind of value an encoding holds: integers of a width, floats, or the
// output of a codec.
enum class value_kind { int8, int16, int24, int32, floating, codec };

// The kind of the subtype of a libsndfile format (major | subtype).
value_kind kind_of(int format);

// Whether a libsndfile format (major | subtype) holds 32-bit floats, which
// libsndfile writes as float(v / 32768) of a 16-bit-scale value v.
bool holds_float32(int format);

// Whether the kind is integer PCM (8, 16, 24 or 32 bits).
bool is_integer_pcm(value_kind k);

// n 16-bit-scale values of `in` as the 32-bit integers libsndfile takes for
// an integer encoding of kind k (the sample in the top bits), into `out`
// (room for n): rounded half away from zero and saturated to the encoding's
// range, NaN as 0. k must be integer PCM.
void to_int32(const double* in, std::int32_t* out, std::size_t n, value_kind k);

}  // namespace talverno::audio

#endif
