// Fuzz target: the Q parser against the grammar's model, on every input.
// The input is the argument as the program would get it: up to its first
// zero byte. Any difference, down to the sign of a zero, is a failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/decimal.h"
#include "fuzz/decimal_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that reading past its end is caught.
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - data) : size;
    std::vector<char> text(data, data + length);
    text.push_back('\0');

    const double got = talverno::parse_decimal(text.data());
    const double expected = fuzz_model::decimal_value(text.data());
    std::uint64_t got_bits = 0;
    std::uint64_t expected_bits = 0;
    std::memcpy(&got_bits, &got, sizeof got);
    std::memcpy(&expected_bits, &expected, sizeof expected);
    if (got_bits != expected_bits) {
        std::fprintf(stderr,
                     "parse_decimal(\"%s\") = %.17g (%016llx), the model gives %.17g (%016llx)\n",
                     text.data(), got, static_cast<unsigned long long>(got_bits), expected,
                     static_cast<unsigned long long>(expected_bits));
        std::abort();
    }
    return 0;
}
