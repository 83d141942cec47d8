#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // The worker pool's threads outlive every loop; a forked death-test child
    // would inherit locks held by them, so death tests re-run the binary instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
