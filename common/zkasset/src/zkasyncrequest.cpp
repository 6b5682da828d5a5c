#include "zkasyncrequest.h"

#include "zkassert.h"

bool cZKEvent_OnAsyncWrite::IsLastPartWritten() {
    // The expression is written without blanks: its text is part of the report.
    ZK_ASSERT_MSG(mTotalParts!=0, "attept to async write something with no parts");
    return mStatus == 1 && mPartIndex + 1 == mTotalParts;
}
