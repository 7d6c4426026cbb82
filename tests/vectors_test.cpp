// Test vectors: fingerprints of the program's output on the bundled sample,
// as the plain, literal form of every filter and generator computes it. Any change to a single output bit shows here.
// The sample and these values change together or not at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support.h"

#ifndef TALVERNO_SAMPLE
#error "TALVERNO_SAMPLE must name the bundled sample"
#endif

namespace {

std::uint64_t fnv1a64(const std::string& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char b : bytes) {
        h = (h ^ b) * 0x100000001b3ull;
    }
    return h;
}

TEST(Vectors, BundledSample) {
    struct vector_case {
        const char* q;
        const char* mode;
        std::uint64_t fingerprint;
    };
    test_support::temp_dir dir;
    const std::string out = dir.path("out.raw");
    const std::string sample = test_support::read_file(TALVERNO_SAMPLE);
    for (const vector_case& c : {vector_case{"20", "M", 0xfdeba13058ca9b91ull},
                                 vector_case{"0", "M", 0x3755db4bffb8479aull},
                                 vector_case{"-10", "N", 0x8c2f2819e020e073ull},
                                 vector_case{"35", "N", 0x2f42016b480627acull}}) {
        SCOPED_TRACE(std::string(c.q) + " " + c.mode);
        ASSERT_EQ(test_support::run_program({TALVERNO_SAMPLE, out, c.q, c.mode}).status, 0);
        const std::string bytes = test_support::read_file(out);
        EXPECT_EQ(bytes.size(), sample.size());
        EXPECT_EQ(fnv1a64(bytes), c.fingerprint);
    }
}

}  // namespace
