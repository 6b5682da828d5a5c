/*
 * Drives the assertion functions and the debug log and checks what they report. Most tests put a
 * capture object in place first; it supplies the answer to each report and keeps the reports for
 * inspection. Small functions serve as separate assertion sites, because an ignore answer belongs
 * to the site that raised it. Output that goes to stderr is read back through the test framework.
 */
#include <gtest/gtest.h>

#include <string>

#include "zkassert.h"
#include "zkassert_capture.h"

// Not in an anonymous namespace: the call stack can only name exported functions.
void AssertTestFailingSite(bool ok) { ZK_ASSERT_MSG(ok, "site one failed"); }
// A short name for the tests; the function keeps the longer one, which the call stack check looks
// for.
#define FailingSite AssertTestFailingSite
namespace {
// A site of its own, so it can show that ignoring the first site does not silence this one.
void OtherSite() { ZK_ASSERT_FAIL("site two failed"); }
void PercentSite() { ZK_ASSERT_FAIL("100% sure"); }
}  // namespace

TEST(Assert, PassingConditionReportsNothing) {
    cZKAssertCapture capture;
    EXPECT_FALSE(ZKAssert(true, "x", "y", 1, "f", nullptr));
    FailingSite(true);
    EXPECT_EQ(capture.Count(), 0u);
}

TEST(Assert, ReportCarriesTheSiteAndTheCallStack) {
    cZKAssertCapture capture;
    FailingSite(false);
    ASSERT_EQ(capture.Count(), 1u);
    auto r = capture.Reports()[0];
    EXPECT_EQ(r.mExpression, "ok");
    EXPECT_EQ(r.mMessage, "site one failed");
    EXPECT_NE(r.mFile.find("assert_test.cpp"), std::string::npos);
    EXPECT_NE(r.mText.find("Debug Assertion Failed!"), std::string::npos);
    EXPECT_NE(r.mText.find("Program : "), std::string::npos);
    EXPECT_NE(r.mText.find("Line : " + std::to_string(r.mLine)), std::string::npos);
    EXPECT_NE(r.mText.find("Expression : ok\nMsg: site one failed\n"), std::string::npos);
    EXPECT_NE(r.mText.find("AssertTestFailingSite(bool)"), std::string::npos) << "call stack names the site";
}

TEST(Assert, RetryReportsAgainIgnoreSilencesOnlyThatSite) {
    cZKAssertCapture capture(ZKPlatform::kAssertRetry);
    FailingSite(false);
    FailingSite(false);
    EXPECT_EQ(capture.Count(), 2u);
    capture.SetAnswer(ZKPlatform::kAssertIgnore);
    FailingSite(false);
    EXPECT_EQ(capture.Count(), 3u);
    // The answer is back to retry, so the silence that follows comes from the site's remembered
    // state and not from the current answer.
    capture.SetAnswer(ZKPlatform::kAssertRetry);
    FailingSite(false);
    EXPECT_EQ(capture.Count(), 3u) << "the ignored site stays silent";
    OtherSite();
    EXPECT_EQ(capture.Count(), 4u) << "other sites still report";
}

TEST(Assert, AbortAnswerReturnsTrue) {
    cZKAssertCapture capture(ZKPlatform::kAssertAbort);
    std::atomic<bool> flag{false};
    EXPECT_TRUE(ZKAssert(false, "e", "m", 3, "f", &flag));
    // An abort answer is returned to the caller and must not mark the site as ignored.
    EXPECT_FALSE(flag.load());
}

TEST(Assert, AbortAtASiteEndsTheProcess) {
    // The block runs in a child process, so its end does not take the test program along; the text
    // is matched against the child's stderr.
    EXPECT_DEATH(
        {
            cZKAssertCapture capture(ZKPlatform::kAssertAbort);
            OtherSite();
        },
        "site two failed");
}

TEST(Assert, MessageWithPercentIsKeptAsIs) {
    cZKAssertCapture capture;
    testing::internal::CaptureStderr();
    PercentSite();
    std::string err = testing::internal::GetCapturedStderr();
    // If the message were used as a format string, "% s" would be taken as a conversion and the
    // text would change.
    EXPECT_NE(err.find("Msg: 100% sure\n"), std::string::npos);
    EXPECT_EQ(capture.Reports()[0].mMessage, "100% sure");
}

TEST(DebugLog, TimeStampedLineOfAnyLength) {
    testing::internal::CaptureStderr();
    std::string big(20000, 'w');
    ZKDebugLog("%s|%d", big.c_str(), 5);
    std::string err = testing::internal::GetCapturedStderr();
    // The prefix takes 25 characters, '[' at 0 to ']' at 24. Checked with ASSERT because the
    // indexing below needs them to be there.
    ASSERT_GE(err.size(), 25u);
    EXPECT_EQ(err[0], '[');
    EXPECT_EQ(err[5], '.');
    EXPECT_EQ(err[11], '-');
    EXPECT_EQ(err[24], ']');
    EXPECT_EQ(err.substr(25), big + "|5\n");
}
