// GoogleTest's main with one addition: a run in which every selected case was skipped (none
// passed, none failed) exits with ZKTEST_ALL_SKIPPED, which CTest reports as skipped. A run with
// a failure still fails, and one that passed some cases and skipped others passes.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (result == 0 && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count()) {
        return ZKTEST_ALL_SKIPPED;
    }
    return result;
}
