// The limit of lines a peer can cause at will: one a period, with the count of those left out.
#include <gtest/gtest.h>

#include "zkloglimit.h"

namespace {

TEST(LogLimit, OneLineAPeriodWithTheCountLeftOutBeforeIt) {
    struct cStep {
        int64 atMs;
        bool due;
        uint64 leftOut;  // when due
    };
    const cStep steps[] = {
        {1000, true, 0},    // the first is written
        {1001, false, 0},   // within the minute: left out
        {30000, false, 0},  //
        {60999, false, 0},  //
        {61000, true, 3},   // a minute on: written with the three before it
        {61000, false, 0},  //
        {500000, true, 1},  // long after: written, one left out since
        {560000, true, 0},  // nothing left out meanwhile
    };
    cZKLogLimit limit;
    for (const cStep& step : steps) {
        uint64 leftOut = 99;
        EXPECT_EQ(limit.Due(leftOut, step.atMs), step.due) << step.atMs;
        if (step.due) {
            EXPECT_EQ(leftOut, step.leftOut) << step.atMs;
        }
    }
}

TEST(LogLimit, AMillionCallsInAMinuteWriteOneLine) {
    cZKLogLimit limit;
    uint64 written = 0, leftOut = 0;
    for (int i = 0; i < 1000000; ++i) written += limit.Due(leftOut, 5000 + i / 20000) ? 1 : 0;
    EXPECT_EQ(written, 1u);
    EXPECT_TRUE(limit.Due(leftOut, 5000 + 60000));
    EXPECT_EQ(leftOut, 999999u);
}

}  // namespace
