// The tests' main: libsoxr's engine fixed as every front end fixes it (before any test
// starts a thread), then every test.
#include <gtest/gtest.h>

#include "audio/resampling.h"

int main(int argc, char** argv) {
    talverno::audio::use_fixed_resampling_engine();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
