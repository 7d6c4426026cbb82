// Generator facts that need a process whose generators have not moved yet.
#include <gtest/gtest.h>

#include <cstdint>

#include "mnru/test_seams.h"

namespace {

TEST(FreshGenerators, StartValues) {
    const mnru::generator_state s = mnru::current_generator_state();
    EXPECT_EQ(s.started, 0);
    EXPECT_EQ(s.index_state, 12345.0f);

    // The uniform generator starts from 314159265 on its first draw.
    std::uint32_t lcg = 314159265u;
    for (int i = 0; i < 5; ++i) {
        lcg = lcg * 69069u + 1u;
        EXPECT_EQ(mnru::uniform_draw(), static_cast<float>((lcg & 0xFFFFFF00u) * 0x1p-32));
    }
    EXPECT_EQ(mnru::current_generator_state().started, 1);

    std::uint32_t idx = 12345;
    for (int i = 0; i < 5; ++i) {
        idx = (253u * idx + 1u) % (1u << 24);
        EXPECT_EQ(mnru::index_draw(), idx >> 8);
    }
}

}  // namespace
